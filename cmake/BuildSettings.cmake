# Build settings: every value the shipped programs need is fixed here and compiled in scrambled.
set(LUMORA_DEV_LOG_KEY "6c756d6f72612d646576656c6f706d656e742d6c6f672d6b65792d3230323621")
set(_demo "https://127.0.0.1:47443")

if(CMAKE_BUILD_TYPE STREQUAL "Release")
  if(NOT DEFINED LUMORA_LOG_KEY OR LUMORA_LOG_KEY STREQUAL LUMORA_DEV_LOG_KEY)
    message(FATAL_ERROR "A Release build needs an explicit -DLUMORA_LOG_KEY=<64 hex digits>; "
                        "the development key is not accepted.")
  endif()
endif()

set(LUMORA_CONFIG_ENDPOINTS "${_demo}/api/config/primary;${_demo}/api/config/second;${_demo}/api/config/third"
    CACHE STRING "The three configuration service URLs, separated by ;")
set(LUMORA_CHANNEL "lumora-stable" CACHE STRING "Release channel")
set(LUMORA_PRODUCT_ID "lumora-desktop" CACHE STRING "Product identifier sent to the configuration service")
set(LUMORA_USER_AGENT "LumoraDownloader/1.1.0 (Linux)" CACHE STRING "Built-in User-Agent")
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

# One scramble key per build tree, drawn at the first configure.
if(NOT LUMORA_OBF_KEY)
  string(RANDOM LENGTH 16 ALPHABET "0123456789abcdef" _obf)
  set(LUMORA_OBF_KEY "0x${_obf}" CACHE INTERNAL "Scramble key of the build settings")
endif()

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

set(LUMORA_SETTINGS_TABLE "${_table}")
set(LUMORA_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings_data.h.in
               ${LUMORA_GENERATED_DIR}/build_settings_data.h @ONLY)
# Plain values, hex-encoded, for the test that scans the built programs for them.
file(WRITE ${CMAKE_BINARY_DIR}/plain_settings.txt "${_plain_list}")
