/*
 * Builds the five constant error dictionaries, each a JSON object holding a single "error" text;
 * they are dynamically initialised, so another unit's static initialiser must not rely on them.
 */
#include "morvane/engine/OperationErrors.h"

namespace morvane {

const nlohmann::json OperationErrors::MESSAGE_PROCESSING_ERROR = {
    {"error", "Message processing error"}};
const nlohmann::json OperationErrors::COMMAND_PROCESSING_ERROR = {
    {"error", "Command processing error"}};
const nlohmann::json OperationErrors::CONNECTION_ERROR = {{"error", "Connection error"}};
const nlohmann::json OperationErrors::SESSION_ENDED_ERROR = {
    {"error", "Session ended without a result"}};
const nlohmann::json OperationErrors::SALE_NOT_RECORDED_ERROR = {
    {"error", "Sale could not be recorded"}};

}  // namespace morvane
