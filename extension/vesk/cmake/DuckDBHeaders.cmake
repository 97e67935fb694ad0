# Provides the DuckDB C API headers (duckdb.h, duckdb_extension.h) of the pinned DuckDB version.
# Only the two headers are kept, cached under <source root>/build/duckdb-<version>/include so that
# every build directory (build/release, build/wheel) reuses them; the source distribution is
# downloaded, checked against its SHA-256 and extracted only when the cache is not complete.
#
# The cache counts as complete only when its stamp file names the expected SHA-256. The headers are
# assembled in a staging directory beside the cache and moved into place in one rename, so an
# interrupted configure leaves either no cache or a complete one; a partial download is fetched
# again.
include("${CMAKE_CURRENT_LIST_DIR}/VerifiedDownload.cmake")
set(VESK_DUCKDB_VERSION "1.5.4")
set(VESK_DUCKDB_SDIST_URL
    "https://files.pythonhosted.org/packages/31/29/9bad86ed7aa812d8c822a27c15c355b6d5423b991feeec86ed18027b6daa/duckdb-1.5.4.tar.gz")
set(VESK_DUCKDB_SDIST_SHA256 "f9e32f1cdd106793d79d190186bed9e75289d51e68bd9174e47c04bffedeab6f")

set(VESK_DUCKDB_INCLUDE_DIR "${PROJECT_SOURCE_DIR}/build/duckdb-${VESK_DUCKDB_VERSION}/include")
set(_vesk_headers duckdb.h duckdb_extension.h)
set(_vesk_stamp_name ".sdist-sha256")

# Sets `result` to TRUE when `directory` holds every header and a stamp naming the expected hash.
function(_vesk_header_cache_complete directory result)
  list(TRANSFORM _vesk_headers PREPEND "${directory}/" OUTPUT_VARIABLE _files)
  vesk_stamped_cache_complete(_complete "${directory}/${_vesk_stamp_name}" "${VESK_DUCKDB_SDIST_SHA256}" ${_files})
  set(${result} ${_complete} PARENT_SCOPE)
endfunction()

_vesk_header_cache_complete("${VESK_DUCKDB_INCLUDE_DIR}" _vesk_cached)
if(NOT _vesk_cached)
  set(_work "${CMAKE_BINARY_DIR}/duckdb-sdist")
  set(_archive "${_work}/duckdb-${VESK_DUCKDB_VERSION}.tar.gz")
  file(MAKE_DIRECTORY "${_work}")
  vesk_verified_download("${VESK_DUCKDB_SDIST_URL}" "${VESK_DUCKDB_SDIST_SHA256}" "${_archive}"
                         "the DuckDB ${VESK_DUCKDB_VERSION} source distribution for its C API headers")

  set(_inner "duckdb-${VESK_DUCKDB_VERSION}/external/duckdb/src/include")
  set(_patterns)
  foreach(_header IN LISTS _vesk_headers)
    list(APPEND _patterns "${_inner}/${_header}")
  endforeach()
  file(REMOVE_RECURSE "${_work}/extract")
  file(ARCHIVE_EXTRACT INPUT "${_archive}" DESTINATION "${_work}/extract" PATTERNS ${_patterns})

  # Stage beside the cache (same file system, so the final rename is atomic).
  string(RANDOM LENGTH 12 _suffix)
  set(_staging "${VESK_DUCKDB_INCLUDE_DIR}.staging-${_suffix}")
  file(MAKE_DIRECTORY "${_staging}")
  foreach(_header IN LISTS _vesk_headers)
    if(NOT EXISTS "${_work}/extract/${_inner}/${_header}")
      file(REMOVE_RECURSE "${_staging}")
      message(FATAL_ERROR "The DuckDB source distribution has no ${_inner}/${_header}")
    endif()
    file(COPY "${_work}/extract/${_inner}/${_header}" DESTINATION "${_staging}")
  endforeach()
  file(WRITE "${_staging}/${_vesk_stamp_name}" "${VESK_DUCKDB_SDIST_SHA256}\n")

  # Another configure may have completed the cache meanwhile; an incomplete one is replaced.
  _vesk_header_cache_complete("${VESK_DUCKDB_INCLUDE_DIR}" _vesk_cached)
  if(_vesk_cached)
    file(REMOVE_RECURSE "${_staging}")
  else()
    file(REMOVE_RECURSE "${VESK_DUCKDB_INCLUDE_DIR}")
    file(RENAME "${_staging}" "${VESK_DUCKDB_INCLUDE_DIR}" RESULT _renamed)
    if(NOT _renamed EQUAL 0)
      file(REMOVE_RECURSE "${_staging}")
      _vesk_header_cache_complete("${VESK_DUCKDB_INCLUDE_DIR}" _vesk_cached)
      if(NOT _vesk_cached)
        message(FATAL_ERROR "Could not put the DuckDB headers into ${VESK_DUCKDB_INCLUDE_DIR}: ${_renamed}")
      endif()
    endif()
  endif()
  file(REMOVE_RECURSE "${_work}")
endif()

# The C API headers under the definitions the engine is built with: for the loadable module, and for the unit tests
# that drive the engine's C callbacks without DuckDB.
add_library(duckdb_c_api_headers INTERFACE)
target_include_directories(duckdb_c_api_headers SYSTEM INTERFACE "${VESK_DUCKDB_INCLUDE_DIR}")
target_compile_definitions(duckdb_c_api_headers INTERFACE
  DUCKDB_EXTENSION_API_VERSION_UNSTABLE
  DUCKDB_EXTENSION_API_UNSTABLE_VERSION="v${VESK_DUCKDB_VERSION}")
