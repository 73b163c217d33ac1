# What the Windows cross build links: Boost, nlohmann-json and fmt headers (fmt header-only) from
# Debian's packages, linked into CORVANE_WINDOWS_DEPS/include by scripts/build-windows, and the
# static OpenSSL, RE2 and GoogleTest cross-built there.
set(CORVANE_WINDOWS_DEPS "$ENV{CORVANE_WINDOWS_DEPS}" CACHE PATH "Cross-built dependencies for Windows")
if(NOT IS_DIRECTORY "${CORVANE_WINDOWS_DEPS}/include")
  message(FATAL_ERROR "CORVANE_WINDOWS_DEPS does not name the cross-built dependencies: run scripts/build-windows")
endif()
set(_deps_include "${CORVANE_WINDOWS_DEPS}/include")
set(_deps_lib "${CORVANE_WINDOWS_DEPS}/lib")

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${_deps_include})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${_deps_include})
add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${_deps_include})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES IMPORTED_LOCATION ${_deps_lib}/libcrypto.a)
target_include_directories(OpenSSL::Crypto SYSTEM INTERFACE ${_deps_include})
target_link_libraries(OpenSSL::Crypto INTERFACE ws2_32 crypt32 advapi32 user32)
add_library(PkgConfig::RE2 STATIC IMPORTED)
set_target_properties(PkgConfig::RE2 PROPERTIES IMPORTED_LOCATION ${_deps_lib}/libre2.a)
target_include_directories(PkgConfig::RE2 SYSTEM INTERFACE ${_deps_include})

# GoogleTest's own package files, found under the dependency prefix.
list(APPEND CMAKE_PREFIX_PATH ${CORVANE_WINDOWS_DEPS})
set(GTest_DIR ${_deps_lib}/cmake/GTest CACHE PATH "")

# A console program that needs no DLL besides the system's: the C++ runtime, libgcc and winpthread
# are linked in.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
add_link_options(-static)
# The transport files hold more sections than the default object format allows.
add_compile_options(-Wa,-mbig-obj)
