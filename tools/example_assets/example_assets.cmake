# The example platforms in the build tree: examples/*.toml copied next to the
# loaders they name, which are made and signed here with a test key created
# for this build tree (under test-key/, never in the source tree). The
# default platform and its files are also compiled into bootsim.
add_executable(make_example_loader ${CMAKE_CURRENT_LIST_DIR}/make_example_loader.cpp)
target_link_libraries(make_example_loader PRIVATE sim)
target_compile_options(make_example_loader PRIVATE ${ZYN_HOST_FLAGS})
zyn_include_roots(make_example_loader sim)

set(ZYN_EXAMPLES_DIR ${CMAKE_BINARY_DIR}/examples)
set(example_loader_names corvid.efi halcyon.efi installer.efi unsigned.efi db.esl)
list(TRANSFORM example_loader_names PREPEND ${ZYN_EXAMPLES_DIR}/loaders/ OUTPUT_VARIABLE example_loaders)
add_custom_command(
  OUTPUT ${example_loaders}
  COMMAND ${CMAKE_COMMAND} -DLOADER_TOOL=$<TARGET_FILE:make_example_loader> -DKEY_DIR=${CMAKE_BINARY_DIR}/test-key
          -DOUT_DIR=${ZYN_EXAMPLES_DIR}/loaders -P ${CMAKE_CURRENT_LIST_DIR}/make_assets.cmake
  DEPENDS make_example_loader ${CMAKE_CURRENT_LIST_DIR}/make_assets.cmake
  COMMENT "Signing the example platforms' loaders with the build's test key"
  VERBATIM)

set(example_sources
  ${ZYN_ROOT}/examples/README.md
  ${ZYN_ROOT}/examples/default.toml
  ${ZYN_ROOT}/examples/driver-options.toml
  ${ZYN_ROOT}/examples/fast-boot.toml
  ${ZYN_ROOT}/examples/factory-provisioning.toml
  ${ZYN_ROOT}/examples/first-boot.toml
  ${ZYN_ROOT}/examples/flash-update.toml
  ${ZYN_ROOT}/examples/graphics-selection.toml
  ${ZYN_ROOT}/examples/memory-bins.toml
  ${ZYN_ROOT}/examples/moved-stick.toml
  ${ZYN_ROOT}/examples/csm-legacy-boot.toml
  ${ZYN_ROOT}/examples/secure-boot-unsigned.toml
  ${ZYN_ROOT}/examples/usb-controllers.toml
)
set(example_copies "")
foreach(source ${example_sources})
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${ZYN_EXAMPLES_DIR}/${name}
                     COMMAND ${CMAKE_COMMAND} -E copy_if_different ${source} ${ZYN_EXAMPLES_DIR}/${name}
                     DEPENDS ${source})
  list(APPEND example_copies ${ZYN_EXAMPLES_DIR}/${name})
endforeach()
add_custom_target(example_platforms ALL DEPENDS ${example_loaders} ${example_copies})

# The files default.toml names ("loaders/..."), embedded with it.
set(default_scenario ${ZYN_ROOT}/examples/default.toml)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${default_scenario})
file(STRINGS ${default_scenario} default_lines REGEX "=[ ]*\"loaders/[^\"]+\"")
set(default_files "")
foreach(line ${default_lines})
  string(REGEX MATCH "\"loaders/[^\"]+\"" quoted "${line}")
  string(REPLACE "\"" "" name "${quoted}")
  list(APPEND default_files ${name})
endforeach()
list(REMOVE_DUPLICATES default_files)
# Passed with "," between names: a ";" would split the command line.
list(JOIN default_files "," default_files_arg)
set(default_data ${CMAKE_CURRENT_BINARY_DIR}/default_platform_data.cpp)
add_custom_command(
  OUTPUT ${default_data}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${default_data} -DSCENARIO=${default_scenario} -DBASE_DIR=${ZYN_EXAMPLES_DIR}
          "-DFILES=${default_files_arg}" -P ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake
  DEPENDS ${default_scenario} ${example_loaders} ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake
  COMMENT "Embedding the default platform in bootsim"
  VERBATIM)
target_sources(bootsim PRIVATE ${default_data})
target_include_directories(bootsim PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/bootsim)
add_dependencies(bootsim example_platforms)
