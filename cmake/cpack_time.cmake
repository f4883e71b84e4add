# Read by cpack before it packs (CPACK_PROJECT_CONFIG_FILE): every time in
# the package is SOURCE_DATE_EPOCH, so that the same sources give the same
# bytes wherever and whenever they are packed. Taken, in this order, from
# the environment when set there; the last commit, when the sources are a
# git checkout of their own; and otherwise the date of the newest
# doc/changelog entry, as dpkg takes it.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} OR "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(peldron_epoch "")
  if(CPACK_PELDRON_GIT)
    execute_process(
      COMMAND "${CPACK_PELDRON_GIT}" -C "${CPACK_PELDRON_SOURCE_DIR}" rev-parse --show-toplevel
      OUTPUT_VARIABLE peldron_top OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE peldron_status ERROR_QUIET)
    # A tree unpacked inside some other checkout is not that checkout.
    if(peldron_status EQUAL 0)
      file(REAL_PATH "${peldron_top}" peldron_top)
      file(REAL_PATH "${CPACK_PELDRON_SOURCE_DIR}" peldron_source)
      if(peldron_top STREQUAL peldron_source)
        execute_process(
          COMMAND "${CPACK_PELDRON_GIT}" -C "${CPACK_PELDRON_SOURCE_DIR}" log -1 --format=%ct
          OUTPUT_VARIABLE peldron_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
          RESULT_VARIABLE peldron_status ERROR_QUIET)
        if(NOT peldron_status EQUAL 0)
          set(peldron_epoch "")
        endif()
      endif()
    endif()
  endif()
  if(NOT peldron_epoch MATCHES "^[0-9]+$")
    file(STRINGS "${CPACK_PELDRON_SOURCE_DIR}/doc/changelog" peldron_trailer
         REGEX "^ -- .*  " LIMIT_COUNT 1)
    string(REGEX REPLACE "^ -- .*>  " "" peldron_date "${peldron_trailer}")
    execute_process(
      COMMAND date -u -d "${peldron_date}" +%s
      OUTPUT_VARIABLE peldron_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE peldron_status)
    if(NOT peldron_status EQUAL 0 OR NOT peldron_epoch MATCHES "^[0-9]+$")
      message(FATAL_ERROR "no date in the newest doc/changelog entry: '${peldron_trailer}'")
    endif()
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${peldron_epoch}")
endif()
message(STATUS "SOURCE_DATE_EPOCH=$ENV{SOURCE_DATE_EPOCH}")
