# Provides the DuckDB C API headers (duckdb.h, duckdb_extension.h) of the pinned DuckDB version.
# Only the two headers are kept, cached under <source root>/build/duckdb-<version>/include so that
# every build directory (build/release, build/wheel) reuses them; the source distribution is
# downloaded, checked against its SHA-256 and extracted only when the cache is empty.
set(VESK_DUCKDB_VERSION "1.5.4")
set(VESK_DUCKDB_SDIST_URL
    "https://files.pythonhosted.org/packages/31/29/9bad86ed7aa812d8c822a27c15c355b6d5423b991feeec86ed18027b6daa/duckdb-1.5.4.tar.gz")
set(VESK_DUCKDB_SDIST_SHA256 "f9e32f1cdd106793d79d190186bed9e75289d51e68bd9174e47c04bffedeab6f")

set(VESK_DUCKDB_INCLUDE_DIR "${PROJECT_SOURCE_DIR}/build/duckdb-${VESK_DUCKDB_VERSION}/include")
set(_vesk_headers duckdb.h duckdb_extension.h)

set(_vesk_missing FALSE)
foreach(_header IN LISTS _vesk_headers)
  if(NOT EXISTS "${VESK_DUCKDB_INCLUDE_DIR}/${_header}")
    set(_vesk_missing TRUE)
  endif()
endforeach()

if(_vesk_missing)
  set(_work "${CMAKE_BINARY_DIR}/duckdb-sdist")
  set(_archive "${_work}/duckdb-${VESK_DUCKDB_VERSION}.tar.gz")
  file(MAKE_DIRECTORY "${_work}")
  message(STATUS "Downloading the DuckDB ${VESK_DUCKDB_VERSION} source distribution for its C API headers")
  file(DOWNLOAD "${VESK_DUCKDB_SDIST_URL}" "${_archive}"
       EXPECTED_HASH SHA256=${VESK_DUCKDB_SDIST_SHA256}
       TLS_VERIFY ON
       STATUS _status)
  list(GET _status 0 _code)
  if(NOT _code EQUAL 0)
    list(GET _status 1 _reason)
    file(REMOVE "${_archive}")
    message(FATAL_ERROR "Could not download the DuckDB source distribution: ${_reason}")
  endif()
  set(_inner "duckdb-${VESK_DUCKDB_VERSION}/external/duckdb/src/include")
  set(_patterns)
  foreach(_header IN LISTS _vesk_headers)
    list(APPEND _patterns "${_inner}/${_header}")
  endforeach()
  file(ARCHIVE_EXTRACT INPUT "${_archive}" DESTINATION "${_work}/extract" PATTERNS ${_patterns})
  file(MAKE_DIRECTORY "${VESK_DUCKDB_INCLUDE_DIR}")
  foreach(_header IN LISTS _vesk_headers)
    if(NOT EXISTS "${_work}/extract/${_inner}/${_header}")
      message(FATAL_ERROR "The DuckDB source distribution has no ${_inner}/${_header}")
    endif()
    file(COPY "${_work}/extract/${_inner}/${_header}" DESTINATION "${VESK_DUCKDB_INCLUDE_DIR}")
  endforeach()
  file(REMOVE_RECURSE "${_work}")
endif()
