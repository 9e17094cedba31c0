/*
 * Keeps the host's log interceptor and registers it with PLog; the member is set first and then
 * copied, because the parameter is empty once moved from.
 */
#include "morvane/support/PeluApi.h"

#include <utility>

#include "morvane/support/PLog.h"

namespace morvane {

PeluApi::PeluApi() = default;

PeluApi::PeluApi(std::shared_ptr<LogInterceptorProtocolo> logInterceptorProtocolo) : PeluApi() {
    setLogInterceptorProtocolo(std::move(logInterceptorProtocolo));
}

std::shared_ptr<LogInterceptorProtocolo> PeluApi::getLogInterceptorProtocolo() const {
    return _logInterceptorProtocolo;
}

void PeluApi::setLogInterceptorProtocolo(std::shared_ptr<LogInterceptorProtocolo> interceptor) {
    _logInterceptorProtocolo = std::move(interceptor);
    PLog::setInterceptor(_logInterceptorProtocolo);
}

}  // namespace morvane
