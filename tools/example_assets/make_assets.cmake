# Run with cmake -P at build time: makes the test signing key (never kept in
# the source tree), the example loaders, signs the ones the example
# platforms' db authorises, and writes that db as an EFI_SIGNATURE_LIST.
#
#   -DLOADER_TOOL=<make_example_loader> -DKEY_DIR=<dir> -DOUT_DIR=<dir>
foreach(var LOADER_TOOL KEY_DIR OUT_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make_assets.cmake needs -D${var}=...")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "${shown} failed (${result}):\n${out}${err}")
  endif()
endfunction()

file(MAKE_DIRECTORY ${KEY_DIR} ${OUT_DIR})
set(key ${KEY_DIR}/db-signing.key)
set(cert ${KEY_DIR}/db-signing.crt)
# One key per build tree, made once and kept with the build.
if(NOT EXISTS ${key} OR NOT EXISTS ${cert})
  run(openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=bootsim example db signing key"
      -keyout ${key} -out ${cert})
endif()

# Loaders the db authorises: signed with the test key.
set(signed corvid "Corvid Linux loader" halcyon "Halcyon OS boot manager" installer "Corvid Linux installer")
list(LENGTH signed count)
math(EXPR last "${count} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET signed ${i} name)
  list(GET signed ${j} text)
  run(${LOADER_TOOL} ${OUT_DIR}/${name}.unsigned ${text})
  file(REMOVE ${OUT_DIR}/${name}.efi)
  run(osslsigncode sign -h sha256 -key ${key} -certs ${cert} -in ${OUT_DIR}/${name}.unsigned -out ${OUT_DIR}/${name}.efi)
  file(REMOVE ${OUT_DIR}/${name}.unsigned)
endforeach()
# One the db knows nothing of.
run(${LOADER_TOOL} ${OUT_DIR}/unsigned.efi "Unsigned loader")

# The db: the test certificate in an EFI_CERT_X509 signature list; the owner
# GUID names this project's examples.
run(cert-to-efi-sig-list -g 6B3D5F2A-8E41-4C7B-9D12-5A0F3E6C8B94 ${cert} ${OUT_DIR}/db.esl)
