#pragma once
// Words the platform API publishes for. They name the platform the system was
// designed for and stay as they are on every host.

#include <string_view>

namespace tavrin::platform {

inline constexpr std::string_view kPlatformWord = "macos-x86_64";
inline constexpr std::string_view kPlatformShortWord = "macos-x64";
inline constexpr std::string_view kOsWord = "macos";
inline constexpr std::string_view kGoosWord = "darwin";
inline constexpr std::string_view kArchWord = "x86_64";
inline constexpr std::string_view kGoarchWord = "amd64";

}  // namespace tavrin::platform
