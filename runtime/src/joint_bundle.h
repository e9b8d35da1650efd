#pragma once

#include <string_view>

namespace zelora_magsensor {

// True when some line of the text begins with "CHANNEL ".
bool hasChannelSection(std::string_view text);

}  // namespace zelora_magsensor
