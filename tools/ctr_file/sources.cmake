# ctr_file's sources, one list for its build here and its build for the
# GPU model (tests/model/ctr_file.cmake).
set(CTR_FILE_SOURCES main.cpp arguments.cpp files.cpp signals.cpp run.cpp)
list(TRANSFORM CTR_FILE_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
# Its progress display is the examples' (examples/progress.h).
set(CTR_FILE_INCLUDE_DIRS ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/examples)
