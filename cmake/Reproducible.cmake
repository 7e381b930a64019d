# A package build gives the same bytes wherever the tree and the build folder are: no absolute
# path reaches the programs. The later map wins in GCC, so the build folder (which may sit
# inside the source tree) comes second.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
                    -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)
