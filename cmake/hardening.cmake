# Adds the hardening flags of dpkg-buildflags (hardening=+all) to every target defined after this
# file is included; without dpkg-buildflags, the same flags as Debian 12 gives them.
set(nubo_cppflags -D_FORTIFY_SOURCE=2)
set(nubo_cxxflags -fstack-protector-strong -Wformat -Werror=format-security)
set(nubo_ldflags -Wl,-z,relro -Wl,-z,now)
find_program(NUBO_DPKG_BUILDFLAGS dpkg-buildflags)
if(NUBO_DPKG_BUILDFLAGS)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${NUBO_DPKG_BUILDFLAGS} --get ${kind}
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    # Optimisation, debug information and path mapping are the build type's business.
    list(FILTER flags EXCLUDE REGEX "^-(O|g|ffile-prefix-map=|fdebug-prefix-map=|Wdate-time)")
    string(TOLOWER ${kind} name)
    set(nubo_${name} ${flags})
  endforeach()
endif()
# _FORTIFY_SOURCE warns (an error under NUBO_WERROR) without optimisation.
foreach(flag IN LISTS nubo_cppflags)
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:${flag}>)
endforeach()
add_compile_options(${nubo_cxxflags})
add_link_options(${nubo_ldflags})
# Position-independent executables, as Debian's compilers make by default.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()
list(JOIN nubo_cppflags " " shown)
foreach(more IN LISTS nubo_cxxflags nubo_ldflags)
  string(APPEND shown " ${more}")
endforeach()
message(STATUS "Hardening:${shown} -fPIE -pie")
