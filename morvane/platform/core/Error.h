#pragma once

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "morvane/Export.h"

namespace morvane::platform {

// An error value: a domain, an integer code and a user-information
// dictionary (text keys). Its description names the domain and the code:
//   Error Domain=<domain> Code=<code> "<localized description>" UserInfo={...}
// where the localized description is userInfo["NSLocalizedDescription"]
// when that is a text, else
//   The operation couldn’t be completed. (<domain> error <code>.)
// A plain value: const members may be called from several threads at once.
class MORVANE_EXPORT Error {
  public:
    static constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";

    Error(std::string domain, long long code, nlohmann::json userInfo = nlohmann::json::object());

    const std::string& domain() const { return domain_; }
    long long code() const { return code_; }
    const nlohmann::json& userInfo() const { return userInfo_; }
    std::string localizedDescription() const;
    std::string description() const;

    friend bool operator==(const Error& a, const Error& b) = default;

  private:
    std::string domain_;
    long long code_;
    nlohmann::json userInfo_;
};

// How the public operations of the kit report an Error in their native form.
class MORVANE_EXPORT ErrorException : public std::exception {
  public:
    explicit ErrorException(Error error);
    const Error& error() const noexcept { return error_; }
    const char* what() const noexcept override { return what_.c_str(); }

  private:
    Error error_;
    std::string what_;
};

}  // namespace morvane::platform
