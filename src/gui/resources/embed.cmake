# Writes the bytes of INPUT as a C++ array ZU_PROGRAM_ICON_PNG into OUTPUT.
file(READ ${INPUT} content HEX)
string(LENGTH "${content}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
file(WRITE ${OUTPUT} "// Generated from resources/corvane.png.\n"
  "extern const unsigned char ZU_PROGRAM_ICON_PNG[] = {${bytes}};\n"
  "extern const unsigned long ZU_PROGRAM_ICON_PNG_SIZE = ${size};\n")
