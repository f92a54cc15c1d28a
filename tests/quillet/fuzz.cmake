# The fuzz target over quillet's files, about a minute in the sanitizer
# build: a group file and a shadow group file from each input, through the
# engine, both databases and the conversion's updates.  The seeds are small
# cuts of the files the other tests use; new inputs go to a corpus in the
# build tree.
if(ORVANE_FUZZ)
  orvane_fuzz_test(quillet_fuzz_files SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_files.cc
                   LIBRARIES quillet_core test_support SEEDS ${CMAKE_CURRENT_LIST_DIR}/fuzz_corpus
                   ARGS -timeout=20 -max_len=16384 PROPERTIES SKIP_RETURN_CODE 77)
endif()
