/*
 * Encodes the whole record and then erases the secret, so newly declared fields reach logs too.
 */
#include "Common/AccountService.h"

namespace AccountService {

std::string Account::loggable() const {
    json::ObjectWriter out;
    encode(out);
    json::Json value = out.take();
    value.erase("secret");
    return json::canonical(value);
}

}  // namespace AccountService
