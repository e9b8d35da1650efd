/*
 * Returns the library version as a C string with static lifetime.
 */
#include <zelora_magsensor/version.h>

#include <string>

namespace zelora_magsensor {

const char* version() {
    static const std::string text = "1.1.4";
    return text.c_str();
}

}  // namespace zelora_magsensor
