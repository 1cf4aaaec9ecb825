// One synced table, `orders` (total INTEGER, note TEXT), in the page's own text form: the schema of
// the tests that need a table and no back-end data.

#pragma once

namespace test_support {

inline constexpr const char* kOrdersSchema =
    R"({"tables":[{"name":"orders","view_name":"orders","local_only":false,"insert_only":false,)"
    R"("columns":[{"name":"total","type":"INTEGER"},{"name":"note","type":"TEXT"}],"indexes":[],)"
    R"("include_metadata":false,"include_old":false,"include_old_only_when_changed":false,)"
    R"("ignore_empty_update":false}],"raw_tables":[]})";

}  // namespace test_support
