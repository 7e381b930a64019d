# Warnings apply to the project's own targets through lumora_warnings.
add_library(lumora_warnings INTERFACE)
target_compile_options(lumora_warnings INTERFACE -Wall -Wextra -Wpedantic)
# Only GCC knows the local-only form; clang's -Wshadow would also flag members and globals.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(lumora_warnings INTERFACE -Wshadow=local)
endif()
if(LUMORA_WERROR)
  target_compile_options(lumora_warnings INTERFACE -Werror)
endif()
