#version 450
// Word i of the output = the uniform's value + i, for every invocation (in bounds or not).
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) uniform Value {
    uint value;
} u;
layout(set = 0, binding = 1, std430) buffer Output {
    uint words[];
} result;

void main() {
    result.words[gl_GlobalInvocationID.x] = u.value + gl_GlobalInvocationID.x;
}
