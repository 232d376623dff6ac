# ctr_file on the GPU model: the tool and its pipeline
# (ornith_pipeline_model, the pipeline linked with ornith_model) on the
# simulator's own runtime, a few small files across pieces, a counter wrap
# and each key size, against openssl enc.
ornith_pipeline_library(ornith_pipeline_model ornith_model)
include(${PROJECT_SOURCE_DIR}/tools/ctr_file/sources.cmake)
add_executable(ctr_file_model ${CTR_FILE_SOURCES})
target_include_directories(ctr_file_model PRIVATE ${CTR_FILE_INCLUDE_DIRS})
target_link_libraries(ctr_file_model PRIVATE ornith_pipeline_model)
# The model reads the PTX of one file: the default kernel, the bitsliced
# one, is in the program; the tables kernel in the library (LIBRARY).
foreach(config IN LISTS ORNITH_MODEL_CONFIGS)
  ornith_model_test(CtrFile ${config} PASS "^ctr_file_model_test: passed"
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/ctr_file_model_test.sh $<TARGET_FILE:ctr_file_model>)
  ornith_model_test(CtrFile.tables ${config} LIBRARY PASS "^ctr_file_model_test: passed"
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/ctr_file_model_test.sh $<TARGET_FILE:ctr_file_model>
            --kernel tables)
endforeach()
