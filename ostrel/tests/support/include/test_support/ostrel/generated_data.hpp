// What the development back end's generated data sets are read into (POST /dataset/generate): row n
// of a data set of B buckets and T tables goes to bucket<n % B> and table t<(n / B) % T>, its data
// {"n":n,"text":"..."}.
#pragma once

namespace test_support {

// The schema of the two tables of a generated data set.
inline constexpr const char* kGeneratedSchema =
    R"({"tables":[)"
    R"({"name":"t0","view_name":"t0","local_only":false,"insert_only":false,)"
    R"("columns":[{"name":"n","type":"INTEGER"},{"name":"text","type":"TEXT"}],"indexes":[],)"
    R"("include_metadata":false,"include_old":false,"include_old_only_when_changed":false,)"
    R"("ignore_empty_update":false},)"
    R"({"name":"t1","view_name":"t1","local_only":false,"insert_only":false,)"
    R"("columns":[{"name":"n","type":"INTEGER"},{"name":"text","type":"TEXT"}],"indexes":[],)"
    R"("include_metadata":false,"include_old":false,"include_old_only_when_changed":false,)"
    R"("ignore_empty_update":false}],"raw_tables":[]})";

}  // namespace test_support
