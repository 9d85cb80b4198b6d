#pragma once
// The platform's key code of an X key, by its keysym without modifiers: the key that types the
// keysym's character on the current layout, or the named key. None for a key the platform lacks.
#include <cstdint>
#include <optional>

std::optional<uint16_t> keyCodeOfX11Keysym(uint32_t keysym);
