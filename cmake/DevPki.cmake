# The development PKI lives in the build tree; it is made at configure time because the
# pinned CA bundle is compiled into the programs.
set(LUMORA_DEV_PKI_DIR ${CMAKE_BINARY_DIR}/pki)
# A vendor build has no use for one.
if(LUMORA_PACKAGE STREQUAL "vendor")
  return()
endif()
execute_process(
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/make-dev-pki.sh ${LUMORA_DEV_PKI_DIR}
  RESULT_VARIABLE _pki_result)
if(NOT _pki_result EQUAL 0)
  message(FATAL_ERROR "could not generate the development PKI in ${LUMORA_DEV_PKI_DIR}")
endif()
