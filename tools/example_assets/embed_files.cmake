# Run with cmake -P at build time: writes a C++ source holding the default
# platform's scenario text and the files it names, so bootsim carries the
# built-in platform inside itself.
#
#   -DOUTPUT=<file.cpp> -DSCENARIO=<default.toml> -DBASE_DIR=<dir> -DFILES=<relative,paths>
string(REPLACE "," ";" FILES "${FILES}")
set(source "// Generated at build time from examples/default.toml and its files.\n")
string(APPEND source "#include <cstddef>\n#include \"boot_default_platform.h\"\n\nnamespace bootsim::embedded {\nnamespace {\n")
file(READ ${SCENARIO} text HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${text}")
string(APPEND source "const unsigned char kScenario[] = {${bytes}};\n")
set(index 0)
set(entries "")
foreach(name ${FILES})
  file(READ ${BASE_DIR}/${name} content HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
  string(APPEND source "const unsigned char kFile${index}[] = {${bytes}};\n")
  string(APPEND entries "    {\"${name}\", kFile${index}, sizeof(kFile${index})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND source "const EmbeddedFile kFiles[] = {\n${entries}};\n}  // namespace\n\n")
string(APPEND source "std::string_view DefaultScenarioText() {\n  return {reinterpret_cast<const char *>(kScenario), sizeof(kScenario)};\n}\n")
string(APPEND source "std::span<const EmbeddedFile> DefaultScenarioFiles() { return kFiles; }\n\n}  // namespace bootsim::embedded\n")
file(WRITE ${OUTPUT}.tmp "${source}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
