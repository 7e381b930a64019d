# cmake -DCHECK=package_check.sh -DPLAN=package_plan.sh -DINSTALL=privileged_install.sh
#       -DOUT=shell_programs.h -DROOT_PROGRAM=privileged-install -P this
# ROOT_PROGRAM receives the root program as the installed root helper runs it.
file(READ ${CHECK} check)
file(READ ${PLAN} plan)
file(READ ${INSTALL} install)
# The routines travel in single-quoted strings elsewhere; keep them free of quotes.
foreach(_routine check plan)
  string(FIND "${${_routine}}" "'" _quote)
  if(NOT _quote EQUAL -1)
    message(FATAL_ERROR "the package ${_routine} routine contains a single quote")
  endif()
  string(FIND "${${_routine}}" "LUMORA_PACKAGE_" _marker)
  if(NOT _marker EQUAL -1)
    message(FATAL_ERROR "the package ${_routine} routine must not contain LUMORA_PACKAGE_")
  endif()
  if(NOT ${_routine} MATCHES "\n$")
    string(APPEND ${_routine} "\n")
  endif()
endforeach()
# The root program receives the routines as quoted here-documents, then runs each in a shell
# of its own exactly as the unprivileged side does.
set(payload "package_check_routine=$(/bin/cat <<'LUMORA_PACKAGE_CHECK'\n${check}LUMORA_PACKAGE_CHECK\n)\n")
string(APPEND payload "package_plan_routine=$(/bin/cat <<'LUMORA_PACKAGE_PLAN'\n${plan}LUMORA_PACKAGE_PLAN\n)\n${install}")
file(WRITE ${OUT}.tmp
  "// Generated from package_check.sh, package_plan.sh and privileged_install.sh. Do not edit.\n"
  "#pragma once\n\n"
  "namespace shell_programs {\n"
  "inline constexpr const char kPackageCheck[] = R\"LUMORA_SH(${check})LUMORA_SH\";\n"
  "inline constexpr const char kPackagePlan[] = R\"LUMORA_SH(${plan})LUMORA_SH\";\n"
  "inline constexpr const char kPrivilegedInstall[] = R\"LUMORA_SH(${payload})LUMORA_SH\";\n"
  "}  // namespace shell_programs\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
file(WRITE ${ROOT_PROGRAM}.tmp "${payload}")
file(COPY_FILE ${ROOT_PROGRAM}.tmp ${ROOT_PROGRAM} ONLY_IF_DIFFERENT)
file(REMOVE ${ROOT_PROGRAM}.tmp)
