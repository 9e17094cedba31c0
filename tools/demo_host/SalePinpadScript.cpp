/*
 * Composes the fixed answers with which a simulated pinpad plays through a card sale, and
 * registers them by command. Each message is plain text whose length fields come from digits().
 * install() sets up GCR, GOC and FNC, while cancelWatch() is independent of it and reads the
 * simulator's records.
 */
#include "demo_host/SalePinpadScript.h"

#include <cstdio>

#include "pinpad_simulator/PinpadSimulator.h"

namespace morvane::tools {

namespace {

// Pads with zeros to at least `width`: digits(7, 3) is "007". Longer numbers are not cut, so a
// three-digit length field needs data of at most 999 characters.
std::string digits(std::size_t value, int width) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%0*zu", width, value);
    return buffer;
}

// "<code>000", the data's length (3 digits) and the data.
std::string answer(const std::string& code, const std::string& data) {
    return code + "000" + digits(data.size(), 3) + data;
}

}  // namespace

// "LENDO CARTAO..." has 15 characters and becomes "NTM000015LENDO CARTAO...".
std::string SalePinpadScript::notification(const std::string& text) {
    return "NTM000" + digits(text.size(), 3) + text;
}

std::string SalePinpadScript::cardReadAnswer() {
    const std::string pan = TestCard::PAN;
    // Chip card, application 01, track 2 with the PAN and the expiry, no
    // track 1 or 3, the PAN with its sequence number, the cardholder's name,
    // the expiry date (YYMMDD).
    const std::string track2 = pan + "=" + TestCard::EXPIRY_ON_CARD + "2011234500000";
    // The fields follow each other without separators, so their order and widths matter. With a
    // PAN of 16 digits and an expiry of 4, track 2 has 16 + 1 + 4 + 13 = 34 characters and is
    // preceded by "34".
    std::string data = "03";
    data += "0";
    data += "01";
    data += "00";
    data += digits(track2.size(), 2) + track2;
    data += "000";
    data += digits(pan.size(), 2) + pan;
    data += "01";
    data += "MORVANE/TESTE             ";
    data += std::string(TestCard::EXPIRY_ON_CARD) + "30";
    return answer("GCR", data);
}

std::string SalePinpadScript::chipAnswer() {
    // Go online, PIN verified online, the request cryptogram and its tags.
    return answer("GOC",
                  "0"
                  "0"
                  "1"
                  "0"
                  "00000000"
                  "000"
                  "048"
                  "9F2608A1B2C3D4E5F607089F2701809F360200149F37045C1A7E33");
}

std::string SalePinpadScript::completionOutput(bool approvedByCard) {
    // The card's decision first: "0" accepts the issuer's approval.
    return approvedByCard ? "0"
                            "000"
                            "9F2701409F26081122334455667788"
                          : "1"
                            "000"
                            "9F2701009F26088877665544332211";
}

// Either output has 1 + 3 + 30 = 34 characters, so the answer starts with "FNC000034".
std::string SalePinpadScript::completionAnswer(bool approvedByCard) {
    return answer("FNC", completionOutput(approvedByCard));
}

SalePinpadScript::CancelWatch SalePinpadScript::cancelWatch(PinpadSimulator& pinpad) {
    // Holds the simulator by reference, so the watch must not be used after the simulator is gone.
    return [&pinpad](std::size_t seen, std::chrono::milliseconds timeout) {
        std::size_t count = 0;
        pinpad.waitUntil(
            [&](const PinpadSimulator::Records& records) {
                // Set afresh on each check, as the records are counted from the start. With one
                // cancel and one CLO command the count is 2, which ends a wait that had seen 1.
                count = static_cast<std::size_t>(records.cancels);
                for (const auto& command : records.commands) {
                    count += command.rfind("CLO", 0) == 0 ? 1 : 0;
                }
                return count > seen;
            },
            timeout);
        return count;
    };
}

void SalePinpadScript::install(PinpadSimulator& pinpad, SaleScenario scenario) {
    pinpad.answer("GCR", PinpadSimulator::Answer{{notification("INSIRA OU PASSE O CARTAO"),
                                                  notification("LENDO CARTAO...")},
                                                 cardReadAnswer()});
    pinpad.answer(
        "GOC", PinpadSimulator::Answer{{notification("DIGITE A SENHA"), notification("SENHA: ****"),
                                        notification("PROCESSANDO...")},
                                       chipAnswer()});
    // The scenario matters only here: Declined gets the card's refusal, any other value its
    // approval.
    pinpad.answer("FNC", completionAnswer(scenario != SaleScenario::Declined));
}

}  // namespace morvane::tools
