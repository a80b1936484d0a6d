#pragma once
// The administrator's origin policy: when the file
// <settings folder>/ARDEQKestrova/allowed-origins exists, only the sites it
// lists may use the service; every other site is answered 61914 before any
// session or adapter is touched. Safe to call from several threads at once.

#include <string>

// The policy file: platformSysconfFolder() + "/ARDEQKestrova/allowed-origins"
// ($KESTROVA_SYSCONF_DIR, else /etc).
std::string originPolicyPath();

// True when origin may use the service: there is no policy file, or one of
// its lines admits origin. A policy file that exists but cannot be read (or
// is larger than 64 KiB) admits no site. The file is read again whenever it
// changes.
[[nodiscard]] bool isOriginAllowed(const char* origin) noexcept;

// True when one line of policyText admits origin. A line is an origin
// ("https://sign.example.org", "http://127.0.0.1:8366"), compared whole and
// without regard to letter case, or a wildcard "*.example.org" (every name
// below example.org, not example.org itself; http or https; no port),
// optionally with a scheme and a port ("https://*.example.org:8443"). Blank
// lines and lines starting with "#" say nothing; a line of another form
// admits nothing.
[[nodiscard]] bool originPolicyAdmits(const std::string& policyText, const char* origin) noexcept;
