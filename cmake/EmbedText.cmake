# Writes a C++ source that defines `std::string_view NAMESPACE::SYMBOL() noexcept` over the
# bytes of IN. Run as: cmake -DIN=... -DOUT=... -DSYMBOL=... -DNAMESPACE=... -P EmbedText.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
# Keep lines short enough for the compiler's comfort.
string(REGEX REPLACE "(([^,]*,){32})" "\\1\n" body "${body}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\nnamespace {\nconstexpr char kBytes[] = {\n${body}'\\0'};\n}  // namespace\n\nstd::string_view ${SYMBOL}() noexcept { return {kBytes, ${size}}; }\n\n}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
