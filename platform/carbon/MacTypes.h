#pragma once
// Result codes and option bits shared by the Carbon interfaces.
#include <cstdint>

using OSStatus = int32_t;
using OptionBits = uint32_t;
inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus paramErr = -50;
inline constexpr OSStatus procNotFound = -600;
