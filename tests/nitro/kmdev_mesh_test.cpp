#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/nitro_writer.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

// A model file of the sample model and the skinned model (model 1).
std::string write_models(const test::TempFolder& folder) {
    const test::Data file = test::nitro3d_file(
        "BMD0", {test::mdl0_block({test::sample_model(), test::skinned_model()})});
    const std::string path = (folder / "models.nsbmd").string();
    test::write_test_file(path, std::string(file.begin(), file.end()));
    return path;
}

TEST(KmdevMesh, CountsTrianglesAndWritesObj) {
    test::TempFolder folder;
    const std::string path = write_models(folder);
    const std::string obj = (folder / "skinned.obj").string();
    const auto run = test::run_program(KMDEV_PATH, {"mesh", path, "--model", "1", "--obj", obj});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "triangles=7\nmaterial 0: 5\nmaterial 1: 2\n");
    std::ifstream in(obj);
    std::size_t faces = 0, vertices = 0;
    for (std::string line; std::getline(in, line);) {
        faces += line.starts_with("f ");
        vertices += line.starts_with("v ");
    }
    EXPECT_EQ(faces, 7u);
    EXPECT_EQ(vertices, 21u);

    // The sample model draws nothing; a model that is not there is an error.
    const auto sample = test::run_program(KMDEV_PATH, {"mesh", path});
    EXPECT_EQ(sample.exit_code, 0) << sample.err;
    EXPECT_EQ(sample.out, "triangles=0\n");
    const auto missing = test::run_program(KMDEV_PATH, {"mesh", path, "--model", "2"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "no model 2\n");
}

TEST(KmdevMesh, NodeMatrix) {
    test::TempFolder folder;
    const std::string path = write_models(folder);
    // The arm: the spine's quarter turn (used transposed) times the arm's scale (2, 1, 1); the
    // root's (1, 0, 0), the spine's (0, 2, 0) and the arm's (0, 0, 3) moves.
    auto run = test::run_program(KMDEV_PATH, {"node-matrix", path, "arm", "--model", "1"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out,
              "0.000000 1.000000 0.000000 -2.000000 0.000000 0.000000 0.000000 0.000000 "
              "1.000000 1.000000 2.000000 3.000000\n");
    run = test::run_program(KMDEV_PATH, {"node-matrix", path, "leg", "--model", "1"});
    EXPECT_EQ(run.out, "none\n");
    // The sample model's structure code never places its "tip".
    run = test::run_program(KMDEV_PATH, {"node-matrix", path, "tip"});
    EXPECT_EQ(run.out, "none\n");
    run = test::run_program(KMDEV_PATH, {"node-matrix", path});
    EXPECT_EQ(run.exit_code, 1);
}

}  // namespace
}  // namespace km
