#pragma once

#include <string>

namespace morvane {

// Uploads a signature text to a receipt at the provider: one HTTPS PUT to
// the receipt's URL with the bearer token and the form body
// "signature=<text>", on the shared HTTP client. The outcome is only logged:
// "Add signature response: " (with the status and the URL for a status other
// than 200), or "Add signature error" with the transport's error. Neither
// the token nor the signature text ever reaches a log line, and no header
// field of the request or the answer is logged.
//
// Sends nothing (and logs an error line) for a signature text with a
// character outside ASCII, which the receipt could not store, or a token
// with a control character, which would break the request's header.
class SignatureUpload {
  public:
    static void send(const std::string& signature, const std::string& receiptId,
                     const std::string& token, const std::string& marketplaceId);

    // "signature=" and the text percent-encoded by the form rules: letters,
    // digits and "*-._" stay, a blank becomes "+", every other byte "%XX".
    // A form decoder thus gives back the text exactly, "+" and "/" included.
    static std::string formBody(const std::string& signature);
};

}  // namespace morvane
