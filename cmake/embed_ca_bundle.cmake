# Writes OUT, a C++ source holding the bytes of the PEM bundle IN as
# tavik::transfer::kFallbackRootsData / kFallbackRootsSize. Run with cmake -DIN=... -DOUT=... -P.
if(NOT IN OR NOT OUT)
  message(FATAL_ERROR "usage: cmake -DIN=<bundle.pem> -DOUT=<source.cc> -P embed_ca_bundle.cmake")
endif()
file(READ "${IN}" _hex HEX)
string(LENGTH "${_hex}" _hex_len)
math(EXPR _size "${_hex_len} / 2")
if(_size EQUAL 0)
  message(FATAL_ERROR "the CA bundle ${IN} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
# 16 bytes per line (CMake's regular expressions have neither {n} nor more than nine groups).
set(_line "")
foreach(_i RANGE 1 16)
  string(APPEND _line "0x[0-9a-f][0-9a-f],")
endforeach()
string(REGEX REPLACE "(${_line})" "\\1\n" _bytes "${_bytes}")
file(WRITE "${OUT}.tmp"
"// Generated at build time from ${IN}; do not edit.
#include <cstddef>

namespace tavik::transfer {

extern const unsigned char kFallbackRootsData[] = {
${_bytes}
};
extern const std::size_t kFallbackRootsSize = ${_size};

}  // namespace tavik::transfer
")
file(RENAME "${OUT}.tmp" "${OUT}")
