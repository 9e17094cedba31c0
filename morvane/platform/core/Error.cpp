#include "morvane/platform/core/Error.h"

#include <utility>

namespace morvane::platform {

Error::Error(std::string domain, long long code, nlohmann::json userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

std::string Error::localizedDescription() const {
    if (userInfo_.is_object()) {
        const auto it = userInfo_.find(kLocalizedDescriptionKey);
        if (it != userInfo_.end() && it->is_string()) {
            return it->get<std::string>();
        }
    }
    return "The operation couldn\u2019t be completed. (" + domain_ + " error " +
           std::to_string(code_) + ".)";
}

std::string Error::description() const {
    // Invalid UTF-8 in a user-information text must not make the description
    // throw: it is replaced, as everywhere else the kit prints text.
    const std::string info =
        userInfo_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" +
           localizedDescription() + "\" UserInfo=" + info;
}

ErrorException::ErrorException(Error error)
    : error_(std::move(error)), what_(error_.description()) {}

}  // namespace morvane::platform
