# Build settings: every value the shipped programs need is fixed here and compiled in scrambled.
set(LUMORA_DEV_LOG_KEY "6c756d6f72612d646576656c6f706d656e742d6c6f672d6b65792d3230323621")
set(_demo "https://127.0.0.1:47443")
set(LUMORA_SETTING_NAMES
    LUMORA_CONFIG_ENDPOINTS LUMORA_CHANNEL LUMORA_PRODUCT_ID LUMORA_USER_AGENT LUMORA_DOH_RESOLVER
    LUMORA_TLS_CA_BUNDLE LUMORA_PACKAGE_CA_BUNDLE LUMORA_TELEMETRY_URL LUMORA_TELEMETRY_LOGTYPE
    LUMORA_TELEMETRY_PRODUCT LUMORA_TELEMETRY_ACTION LUMORA_PRIVACY_URL LUMORA_LOG_KEY LUMORA_INSTALL_ROOT)

# A vendor's settings file must say everything itself: a value left to its default here would
# be a development one, or one nobody chose.
if(LUMORA_PACKAGE STREQUAL "vendor")
  set(_unset "")
  foreach(_name IN LISTS LUMORA_SETTING_NAMES ITEMS LUMORA_PACKAGE_MAINTAINER)
    if(NOT DEFINED CACHE{${_name}})
      string(APPEND _unset "\n  ${_name}: not set by the settings file")
    endif()
  endforeach()
  if(_unset)
    message(FATAL_ERROR "A vendor's settings file sets every setting; its defaults are the development ones:"
                        "${_unset}")
  endif()
endif()

# A package build has rules of its own: a development one keeps the development key on purpose,
# a vendor one refuses it with every other development default below.
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT LUMORA_PACKAGE)
  if(NOT DEFINED LUMORA_LOG_KEY OR LUMORA_LOG_KEY STREQUAL LUMORA_DEV_LOG_KEY)
    message(FATAL_ERROR "A Release build needs an explicit -DLUMORA_LOG_KEY=<64 hex digits>; "
                        "the development key is not accepted.")
  endif()
endif()

set(LUMORA_CONFIG_ENDPOINTS "${_demo}/api/config/primary;${_demo}/api/config/second;${_demo}/api/config/third"
    CACHE STRING "The three configuration service URLs, separated by ;")
set(LUMORA_CHANNEL "lumora-stable" CACHE STRING "Release channel")
set(LUMORA_PRODUCT_ID "lumora-desktop" CACHE STRING "Product identifier sent to the configuration service")
set(LUMORA_USER_AGENT "LumoraDownloader/${PROJECT_VERSION} (Linux)" CACHE STRING "Built-in User-Agent")
set(LUMORA_DOH_RESOLVER "${_demo}/dns-query" CACHE STRING "DNS-over-HTTPS resolver URL")
set(LUMORA_TLS_CA_BUNDLE "${LUMORA_DEV_PKI_DIR}/tls-ca.pem" CACHE FILEPATH "Pinned TLS CA bundle (PEM), embedded")
set(LUMORA_PACKAGE_CA_BUNDLE "${LUMORA_DEV_PKI_DIR}/pkg-ca.pem" CACHE FILEPATH "Package-signing anchors (PEM), embedded")
set(LUMORA_TELEMETRY_URL "${_demo}/telemetry/upload" CACHE STRING "Telemetry upload URL")
set(LUMORA_TELEMETRY_LOGTYPE "lumora-downloader-log" CACHE STRING "Telemetry log type")
set(LUMORA_TELEMETRY_PRODUCT "lumora-downloader-linux" CACHE STRING "Telemetry product name")
set(LUMORA_TELEMETRY_ACTION "downloader-install-report" CACHE STRING "Telemetry upload action")
set(LUMORA_PRIVACY_URL "${_demo}/legal/privacy-agreement" CACHE STRING "Privacy agreement address")
set(LUMORA_LOG_KEY "${LUMORA_DEV_LOG_KEY}" CACHE STRING "Log cipher key, 64 hex digits")
set(LUMORA_INSTALL_ROOT "/" CACHE PATH "Root directory dpkg installs into")

if(NOT LUMORA_LOG_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "LUMORA_LOG_KEY must be 64 hexadecimal digits")
endif()
string(LENGTH "${LUMORA_LOG_KEY}" _key_len)
if(NOT _key_len EQUAL 64)
  message(FATAL_ERROR "LUMORA_LOG_KEY must be 64 hexadecimal digits")
endif()
list(LENGTH LUMORA_CONFIG_ENDPOINTS _ep_count)
if(NOT _ep_count EQUAL 3)
  message(FATAL_ERROR "LUMORA_CONFIG_ENDPOINTS must hold three URLs separated by ;")
endif()
foreach(_bundle LUMORA_TLS_CA_BUNDLE LUMORA_PACKAGE_CA_BUNDLE)
  if(NOT EXISTS "${${_bundle}}")
    message(FATAL_ERROR "${_bundle}: no such file: ${${_bundle}}")
  endif()
endforeach()

function(_lumora_c_literal out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\r" "\\r" value "${value}")
  string(REPLACE "\n" "\\n\"\n    \"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

file(READ "${LUMORA_TLS_CA_BUNDLE}" _tls_ca)
file(READ "${LUMORA_PACKAGE_CA_BUNDLE}" _pkg_ca)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${LUMORA_TLS_CA_BUNDLE}" "${LUMORA_PACKAGE_CA_BUNDLE}")
list(GET LUMORA_CONFIG_ENDPOINTS 0 _ep1)
list(GET LUMORA_CONFIG_ENDPOINTS 1 _ep2)
list(GET LUMORA_CONFIG_ENDPOINTS 2 _ep3)

# Order matches build_settings::Setting.
set(_names ConfigEndpoint1 ConfigEndpoint2 ConfigEndpoint3 Channel ProductId UserAgent DohResolver
           TlsCaBundle PackageCaBundle TelemetryUrl TelemetryLogType TelemetryProduct TelemetryAction
           PrivacyUrl LogKey InstallRoot)
set(_values "${_ep1}" "${_ep2}" "${_ep3}" "${LUMORA_CHANNEL}" "${LUMORA_PRODUCT_ID}" "${LUMORA_USER_AGENT}"
            "${LUMORA_DOH_RESOLVER}" "${_tls_ca}" "${_pkg_ca}" "${LUMORA_TELEMETRY_URL}"
            "${LUMORA_TELEMETRY_LOGTYPE}" "${LUMORA_TELEMETRY_PRODUCT}" "${LUMORA_TELEMETRY_ACTION}"
            "${LUMORA_PRIVACY_URL}" "${LUMORA_LOG_KEY}" "${LUMORA_INSTALL_ROOT}")

set(_table "")
set(_plain_list "")
set(_i 0)
foreach(_name IN LISTS _names)
  # The PEM bundles contain no ';', so list indexing is safe for every value.
  list(GET _values ${_i} _value)
  _lumora_c_literal(_lit "${_value}")
  math(EXPR _salt "${_i} * 2654435761 + 97")
  string(APPEND _table "inline constexpr auto k${_name} =\n    obf::make<(kBuildKey ^ ${_salt}ull)>(${_lit});\n")
  string(HEX "${_value}" _hex)
  string(APPEND _plain_list "${_name} ${_hex}\n")
  math(EXPR _i "${_i} + 1")
endforeach()

# The development defaults still in the settings, one line each: loopback endpoints, a bundle
# of the development PKI (its certificates name the organization "Lumora Development"), the
# development log key.
find_program(LUMORA_OPENSSL openssl REQUIRED)
function(_lumora_bundle_subjects out bundle)
  execute_process(COMMAND ${LUMORA_OPENSSL} crl2pkcs7 -nocrl -certfile "${bundle}"
                  COMMAND ${LUMORA_OPENSSL} pkcs7 -print_certs -noout
                  OUTPUT_VARIABLE _subjects ERROR_QUIET)
  set(${out} "${_subjects}" PARENT_SCOPE)
endfunction()
set(_leftovers "")
foreach(_name LUMORA_CONFIG_ENDPOINTS LUMORA_DOH_RESOLVER LUMORA_TELEMETRY_URL LUMORA_PRIVACY_URL)
  foreach(_url IN LISTS ${_name})
    if(_url MATCHES "^[A-Za-z][-+.A-Za-z0-9]*://([^/@]*@)?(127\\.[0-9.]+|localhost|\\[::1\\])([:/?#]|$)")
      string(APPEND _leftovers "\n  ${_name}: ${_url} is on this machine (the demo services)")
    endif()
  endforeach()
endforeach()
set(_bundles_without_certificates "")
foreach(_name LUMORA_TLS_CA_BUNDLE LUMORA_PACKAGE_CA_BUNDLE)
  get_filename_component(_bundle "${${_name}}" REALPATH)
  get_filename_component(_dev_dir "${LUMORA_DEV_PKI_DIR}" REALPATH)
  _lumora_bundle_subjects(_subjects "${_bundle}")
  string(FIND "${_bundle}" "${_dev_dir}/" _in_dev_dir)
  if(_in_dev_dir EQUAL 0 OR _subjects MATCHES "O = Lumora Development,")
    string(APPEND _leftovers "\n  ${_name}: ${${_name}} holds the development PKI")
  elseif(NOT _subjects MATCHES "subject=")
    string(APPEND _bundles_without_certificates "\n  ${_name}: ${${_name}} holds no certificate")
  endif()
endforeach()
string(TOLOWER "${LUMORA_LOG_KEY}" _key)
if(_key STREQUAL LUMORA_DEV_LOG_KEY)
  string(APPEND _leftovers "\n  LUMORA_LOG_KEY: the development key")
endif()
if(LUMORA_PACKAGE STREQUAL "vendor" AND (_leftovers OR _bundles_without_certificates))
  message(FATAL_ERROR "A vendor build keeps no development default; the settings still have:"
                      "${_leftovers}${_bundles_without_certificates}")
endif()
if(_leftovers)
  set(LUMORA_DEVELOPMENT_SETTINGS 1)
else()
  set(LUMORA_DEVELOPMENT_SETTINGS 0)
endif()

# The scramble key follows from the settings, so that two builds with the same settings give
# the same programs; it is salted so that it says nothing about the fingerprint below.
string(SHA256 _obf "scramble key\n${_plain_list}")
string(SUBSTRING "${_obf}" 0 16 _obf)
set(LUMORA_OBF_KEY "0x${_obf}")
# What `--version` shows: enough to tell two builds' settings apart, nothing of the values.
string(SHA256 _fingerprint "${_plain_list}")
string(SUBSTRING "${_fingerprint}" 0 16 LUMORA_SETTINGS_FINGERPRINT)

set(LUMORA_SETTINGS_TABLE "${_table}")
set(LUMORA_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings_data.h.in
               ${LUMORA_GENERATED_DIR}/build_settings_data.h @ONLY)
# Plain values, hex-encoded, for the test that scans the built programs for them.
file(WRITE ${CMAKE_BINARY_DIR}/plain_settings.txt "${_plain_list}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_info_data.h.in ${LUMORA_GENERATED_DIR}/build_info_data.h @ONLY)
