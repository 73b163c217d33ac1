# Writes the bytes of IN as a C++ string_view named IDENT into OUT.
file(READ ${IN} content HEX)
string(LENGTH "${content}" hexlen)
math(EXPR len "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE ${OUT} "#include <string_view>\nnamespace corvane::embedded {\nstatic const char ${IDENT}_data[] = {${bytes} 0};\nextern const std::string_view ${IDENT}{${IDENT}_data, ${len}};\n}\n")
