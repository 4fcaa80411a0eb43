# The release's date: the time of the commit being built, or SOURCE_DATE_EPOCH when the builder
# sets it (as Debian's build tools do), or, from a tarball without history, the time of configuring.
# Gives NUBO_RELEASE_EPOCH (seconds), NUBO_RELEASE_DATE (2026-12-17, for AppStream) and
# NUBO_RELEASE_DATE_RFC2822 (Thu, 17 Dec 2026 10:00:00 +0000, for the Debian changelog).
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(NUBO_RELEASE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  find_package(Git QUIET)
  if(Git_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE NUBO_RELEASE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE git_rc ERROR_QUIET)
    if(NOT git_rc EQUAL 0)
      unset(NUBO_RELEASE_EPOCH)
    endif()
  endif()
  if(NOT NUBO_RELEASE_EPOCH MATCHES "^[0-9]+$")
    string(TIMESTAMP NUBO_RELEASE_EPOCH "%s" UTC)
  endif()
  # string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set: the one way to format a given time.
  set(ENV{SOURCE_DATE_EPOCH} ${NUBO_RELEASE_EPOCH})
  set(nubo_unset_epoch ON)
endif()
string(TIMESTAMP NUBO_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP NUBO_RELEASE_DATE_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)
if(nubo_unset_epoch)
  unset(ENV{SOURCE_DATE_EPOCH})
  unset(nubo_unset_epoch)
endif()
# A new commit changes the date: configure again when the checked-out commit moves.
if(Git_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute --git-path logs/HEAD
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE nubo_head_log
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(nubo_head_log AND EXISTS ${nubo_head_log})
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${nubo_head_log})
  endif()
endif()
