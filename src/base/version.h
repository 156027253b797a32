// Product constants shared by several subsystems.
#pragma once

namespace tw {

inline constexpr const char* kVersion = "1.0.2";
inline constexpr int kServicePort = 47210;
// The one-character value of the "X-Tarnwick" header that both client pages send on a POST.
inline constexpr const char* kMarkerHeader = "X-Tarnwick";
inline constexpr const char* kMarker = "1";

}  // namespace tw
