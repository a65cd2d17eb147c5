#pragma once
// What the account client sends to the service's web API: paths, form field names, the device-key
// derivation parameters and the pause of the online check. No Python here.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "account_build_settings.hpp"

namespace tickwire::account {

inline constexpr std::string_view kScheme = "https://";

// Paths, appended to "https://" + host with no separator of our own.
inline constexpr std::string_view kMyIpPath = "/assets/api/vorin/getmyip.php";
inline constexpr std::string_view kLoginPath = "/api/orvane/quorvel_login.php";
inline constexpr std::string_view kOnlineCheckPath = "/api/orvane/OnlineCheck.php";
inline constexpr std::string_view kLogoutPath = "/api/quorvel/20190409/quorvel_logout.php";
inline constexpr std::string_view kVersionPath = "/api/orvane_1/version.php";
inline constexpr std::string_view kQuotaPath = "/api/orvane/getNowcanQuote.php";
inline constexpr std::string_view kPermissionPath = "/api/orvane/quorvel_check.php";

// Form field names, in the order each request lists them.
inline constexpr std::array<const char*, 3> kLoginFields = {"email", "passwd", "ip"};
inline constexpr std::array<const char*, 1> kOnlineCheckFields = {"UserKey"};
inline constexpr std::array<const char*, 1> kLogoutFields = {"email"};
inline constexpr std::array<const char*, 2> kVersionFields = {"email", "version"};
inline constexpr std::array<const char*, 2> kQuotaFields = {"email", "quoteNum"};
inline constexpr std::array<const char*, 2> kPermissionFields = {"email", "app"};

// Device key: PBKDF2-HMAC-SHA256 over the decimal node text.
inline constexpr const char* kKeyDigest = "sha256";
inline constexpr int kKeyIterations = 100000;
inline constexpr int kKeyBytes = 32;  // the SHA-256 output length
inline constexpr std::size_t kSaltBytes = 3;
static_assert(settings::kDeviceSalt.size() == kSaltBytes, "the device salt is three bytes");

// The online check waits this long between cycles.
inline constexpr int kOnlineCheckPauseSeconds = 3;

inline constexpr const char* kTimeFormat = "%Y-%m-%d %H:%M:%S";

// URL on one of the fixed hosts of the build.
inline std::string fixed_url(std::string_view host, std::string_view path) {
    std::string url(kScheme);
    url += host;
    url += path;
    return url;
}

}  // namespace tickwire::account
