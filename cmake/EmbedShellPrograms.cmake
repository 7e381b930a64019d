# cmake -DCHECK=package_check.sh -DINSTALL=privileged_install.sh -DOUT=shell_programs.h -P this
file(READ ${CHECK} check)
file(READ ${INSTALL} install)
# The check text travels in single-quoted strings elsewhere; keep it free of quotes.
string(FIND "${check}" "'" _quote)
if(NOT _quote EQUAL -1)
  message(FATAL_ERROR "${CHECK}: contains a single quote")
endif()
string(FIND "${check}" "LUMORA_PACKAGE_CHECK" _marker)
if(NOT _marker EQUAL -1)
  message(FATAL_ERROR "the package check routine must not contain LUMORA_PACKAGE_CHECK")
endif()
if(NOT check MATCHES "\n$")
  string(APPEND check "\n")
endif()
# The root program receives the routine as a quoted here-document, then runs it in a shell of
# its own exactly as the unprivileged check does.
set(payload "package_check_routine=$(/bin/cat <<'LUMORA_PACKAGE_CHECK'\n${check}LUMORA_PACKAGE_CHECK\n)\n${install}")
file(WRITE ${OUT}.tmp
  "// Generated from package_check.sh and privileged_install.sh. Do not edit.\n"
  "#pragma once\n\n"
  "namespace shell_programs {\n"
  "inline constexpr const char kPackageCheck[] = R\"LUMORA_SH(${check})LUMORA_SH\";\n"
  "inline constexpr const char kPrivilegedInstall[] = R\"LUMORA_SH(${payload})LUMORA_SH\";\n"
  "}  // namespace shell_programs\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
