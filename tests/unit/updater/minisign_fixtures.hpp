// Signatures made once with Debian's minisign (0.11) over kPayload; only the public keys are kept.
#pragma once

#include <string_view>

namespace orv::testing::minisign_fixtures {

inline constexpr std::string_view kPayload = "orvterminal package payload\n";
// Key A signs everything below except kOtherKeySignature, made with key B.
inline constexpr std::string_view kKeyA =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgODkwMTFFMUMzNDAxQjVEOApSV1RZdFFFMEhCNEJpYm5ua2lLcjV1b3JNVUc0bE"
    "p6UXQ5RkFBUHY4Q2dOQ0ZuQkxGMGE3VE9iMQo=";
inline constexpr std::string_view kKeyB =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgREYxMjNBMzgwOEVGMkVFOApSV1RvTHU4SU9Eb1MzNDFYTHY3d0x2c2VvN3Vjcn"
    "FaYk1VNFUrNVA3TlR3VXV6NVRFSWpIMTRkbQo=";
// Prehashed ("ED") and legacy ("Ed") signatures of kPayload with key A, trusted comment "test 9.9.9".
inline constexpr std::string_view kPrehashed =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkKUlVUWXRRRTBIQjRCaVhCZFlpQXNkMzErV2N4WFBKNm"
    "Zob21XWUlWdUQ0ck8zMjBJZ0RlV3hUK3plZ1pVN1BuNHYwV0RDVmdpMk9SMkhwMXNHb000Y1Jvb0ZmNVdRS2ZPd2dNPQp0cnVzdGVkIGNvbW1lbnQ6"
    "IHRlc3QgOS45LjkKcjhhd05VMUY2WjRVdHpvM1U3TUw1Y0pZWE5xT1QyZzhJR2x0TjJ6ZVBCUVA0dkZPTitYamEydjZkNVdrNWorU0E1WCthUXpxMn"
    "FjaGpCZDhvc0RwQlE9PQo=";
inline constexpr std::string_view kLegacy =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkKUldUWXRRRTBIQjRCaVRGejJGbmc3RjNhQlBPK1MyRE"
    "J6SnFpVUowd1hpeXl6emQyeklYS25JTW45OTQxWlFvR3FReUtuTllPK0lFZnI3UG5lK2MxUFJlOWxiTTY3TjY4V3d3PQp0cnVzdGVkIGNvbW1lbnQ6"
    "IHRlc3QgOS45LjkKaGpIbHpTdTB0SmNqUGhxRWliWTNCUXpVSXNHQXVqa2kzVHl5R28zbUJQTVZTc08rVU52dS9GVTFyUWJpU0FUU0xobzhrd3M3Yz"
    "Rrd0ZzSldsdlo4QWc9PQo=";
inline constexpr std::string_view kOtherKeySignature =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkKUlVUb0x1OElPRG9TM3d6SzlBNjJ6THk3ejBRWTk5WH"
    "VPZjlmN1RrTzIwVXlLL0g2eXpjZmdkRGZieGZDME93b1hUekJHR1QrbmhMVlNkNUhLTnY4OFdkckpZK2ZSRFRFRlFzPQp0cnVzdGVkIGNvbW1lbnQ6"
    "IHRpbWVzdGFtcDoxNzk3NjAyNzQwCWZpbGU6cGF5bG9hZAloYXNoZWQKK0dYQ0ZodDRFcGpGdU1SZzhPV0tJeHFyODEybjkvSUlLRURCTHVIRVlTOF"
    "RlZ3E0UFlBNlRpayt4NXBrQzFYQ1pWZi9LRzRYWml2SUhlbHRxM2U2Q1E9PQo=";
// kPrehashed with its trusted comment changed to "test 9.9.10".
inline constexpr std::string_view kEditedComment =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkKUlVUWXRRRTBIQjRCaVhCZFlpQXNkMzErV2N4WFBKNm"
    "Zob21XWUlWdUQ0ck8zMjBJZ0RlV3hUK3plZ1pVN1BuNHYwV0RDVmdpMk9SMkhwMXNHb000Y1Jvb0ZmNVdRS2ZPd2dNPQp0cnVzdGVkIGNvbW1lbnQ6"
    "IHRlc3QgOS45LjEwCnI4YXdOVTFGNlo0VXR6bzNVN01MNWNKWVhOcU9UMmc4SUdsdE4yemVQQlFQNHZGT04rWGphMnY2ZDVXazVqK1NBNVgrYVF6cT"
    "JxY2hqQmQ4b3NEcEJRPT0K";

}  // namespace orv::testing::minisign_fixtures
