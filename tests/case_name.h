// Names each row of a table-driven test after its `name` field, so that a
// failure says which case broke.
#ifndef SIDEFOLD_TESTS_CASE_NAME_H
#define SIDEFOLD_TESTS_CASE_NAME_H

#include <gtest/gtest.h>

#include <string>

struct case_name {
    template <class Case>
    std::string operator()(const testing::TestParamInfo<Case>& row) const {
        return row.param.name;
    }
};

#endif
