// The processing tests' photo makers, built into this test program too.
#include "tests/desktop/services/processing/photo_fixtures.cpp"
