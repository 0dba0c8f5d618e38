# Initial cache for release packages (cmake -C cmake/release.cmake): the
# service's real addresses. Tests are not built with these.
set(QUORVELAN_SITE_HOST "www.quorvelan.com" CACHE STRING "")
set(QUORVELAN_API_IPV4 "203.0.113.10" CACHE STRING "")
set(QUORVELAN_ECHO_SERVICES "http://ip.3322.net;https://4.ipw.cn;https://api.ipify.org" CACHE STRING "")
set(CMAKE_BUILD_TYPE Release CACHE STRING "")
