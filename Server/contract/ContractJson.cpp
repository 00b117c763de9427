#include "Server/contract/ContractJson.h"

namespace OrvContract {

json::Json parseBody(std::string_view body) {
    try {
        return json::parse(body);
    } catch (const json::DecodeError&) {
        throw;
    } catch (const json::Json::exception& e) {
        // The parser reports some malformed input (a number too large for a double) as
        // other exceptions than parse errors.
        throw json::DecodeError("", std::string("not valid JSON: ") + e.what());
    }
}

}  // namespace OrvContract
