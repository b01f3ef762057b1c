# Finds the CPython 3.10..3.13 interpreters of this machine (pyenv's and the
# system's). The module is compiled against the oldest one's headers, so that
# the stable-ABI claim is tested for real; the Python tests run once under each.
#
# Sets MORLU_PYTHON_INCLUDE, MORLU_PYTHON_BUILD_EXECUTABLE (the interpreter
# whose headers are used) and MORLU_PYTHONS (list of interpreter paths).

set(_candidates "")
set(_pyenv_root "$ENV{PYENV_ROOT}")
if(NOT _pyenv_root)
  set(_pyenv_root "$ENV{HOME}/.pyenv")
endif()
foreach(minor 10 11 12 13)
  file(GLOB _found ${_pyenv_root}/versions/3.${minor}*/bin/python3.${minor}
                   /usr/bin/python3.${minor} /usr/local/bin/python3.${minor})
  list(APPEND _candidates ${_found})
endforeach()

set(MORLU_PYTHONS "")
set(_seen "")
set(MORLU_PYTHON_INCLUDE "")
set(_best 999)
foreach(py IN LISTS _candidates)
  file(REAL_PATH ${py} _real)
  if(_real IN_LIST _seen)
    continue()
  endif()
  list(APPEND _seen ${_real})
  execute_process(
    COMMAND ${py} -c "import sys, sysconfig, os; inc = sysconfig.get_paths()['include']; print(sys.implementation.name, sys.version_info[0] * 100 + sys.version_info[1], inc, int(os.path.exists(os.path.join(inc, 'Python.h'))), sep=';')"
    OUTPUT_VARIABLE _info OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc ERROR_QUIET)
  if(NOT _rc EQUAL 0)
    continue()
  endif()
  list(GET _info 0 _impl)
  list(GET _info 1 _ver)
  list(GET _info 2 _inc)
  list(GET _info 3 _has_headers)
  if(NOT _impl STREQUAL "cpython" OR _ver LESS 310 OR _ver GREATER 313)
    continue()
  endif()
  list(APPEND MORLU_PYTHONS ${py})
  if(_has_headers AND _ver LESS _best)
    set(_best ${_ver})
    set(MORLU_PYTHON_INCLUDE ${_inc})
    set(MORLU_PYTHON_BUILD_EXECUTABLE ${py})
  endif()
endforeach()

if(NOT MORLU_PYTHONS)
  message(FATAL_ERROR "morlu: no CPython 3.10 or newer found")
endif()
if(NOT MORLU_PYTHON_INCLUDE)
  message(FATAL_ERROR "morlu: no CPython 3.10 or newer with development headers found")
endif()
message(STATUS "morlu: Python headers ${MORLU_PYTHON_INCLUDE}")
message(STATUS "morlu: Python interpreters ${MORLU_PYTHONS}")
