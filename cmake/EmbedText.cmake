# cmake -DINPUT=file -DOUTPUT=file.cpp -DNAMESPACE=ns -DSYMBOL=name -P EmbedText.cmake
# Writes a C++ source that defines `const char ns::SYMBOL[]` holding INPUT byte for byte
# (NUL-terminated) and `ns::SYMBOL_length`. The text may carry no single quote, so shell
# programs can hold it in a single-quoted string.
file(READ "${INPUT}" _text)
string(FIND "${_text}" "'" _quote)
if(NOT _quote EQUAL -1)
  message(FATAL_ERROR "${INPUT}: contains a single quote")
endif()
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _hex_len)
math(EXPR _size "${_hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " _bytes "${_bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <cstddef>\n\n"
  "namespace ${NAMESPACE} {\n"
  "extern const char ${SYMBOL}[];\n"
  "extern const std::size_t ${SYMBOL}_length;\n"
  "const char ${SYMBOL}[] = {\n    ${_bytes}0x00};\n"
  "const std::size_t ${SYMBOL}_length = ${_size};\n"
  "}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
