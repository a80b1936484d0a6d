# Writes the message key of this build folder: 71 random non-zero bytes that
# every program built here shares. Run once, when the file is missing, so the
# programs of one build folder always agree; a new key is made by deleting the
# file and building again.
#
#   cmake -DOUTPUT=<file.cpp> -P MessageKey.cmake
if(NOT OUTPUT)
  message(FATAL_ERROR "MessageKey.cmake: OUTPUT is not set")
endif()

set(keyLength 71)
set(key "")
set(count 0)
while(count LESS keyLength)
  file(READ /dev/urandom bytes LIMIT 128 HEX)
  string(LENGTH "${bytes}" hexLength)
  set(position 0)
  while(position LESS hexLength AND count LESS keyLength)
    string(SUBSTRING "${bytes}" ${position} 2 pair)
    math(EXPR position "${position} + 2")
    # The key travels as a zero-terminated string: no zero byte inside.
    if(NOT pair STREQUAL "00")
      string(APPEND key "0x${pair}, ")
      math(EXPR count "${count} + 1")
    endif()
  endwhile()
endwhile()

get_filename_component(folder "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
file(WRITE "${OUTPUT}.tmp"
"// The message key of this build folder, made by common/ipc/MessageKey.cmake.\n"
"// Generated: never copy it into the sources.\n"
"#include \"common/ipc/MessageKey.h\"\n\n"
"const unsigned char kestrovaMessageKey[kMessageKeyLength + 1] = {\n    ${key}0x00};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
