# Flags for our own targets only; dependencies are compiled by Debian.
add_library(quorvelan_settings INTERFACE)
target_compile_options(quorvelan_settings INTERFACE -Wall -Wextra -Wpedantic)
# Debian's compiler does not turn the stack protector on by itself, and the
# program parses what the network and the web server hand it.
target_compile_options(quorvelan_settings INTERFACE -fstack-protector-strong)
if(QUORVELAN_WERROR)
  target_compile_options(quorvelan_settings INTERFACE -Werror)
endif()
if(QUORVELAN_SANITIZE)
  target_compile_options(quorvelan_settings INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(quorvelan_settings INTERFACE -fsanitize=address,undefined)
endif()
