// The engine's speed measures on generated weights of the published models' dimensions (compute
// time does not depend on the weights' values): the command line's `bench` table and the Google
// Benchmark executable run the same code.
#pragma once

#include "whisper/Decoder.h"
#include "whisper/Encoder.h"
#include "whisper/Model.h"
#include "whisper/ThreadPool.h"

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace whisper::bench {

struct ModelShape
{
    std::string name; // "tiny.en", …
    int state = 0;
    int heads = 0;
    int layers = 0;
    int mels = 80;
    int vocabulary = 51864;
};

// tiny.en, base.en, small.en, medium.en, large-v3.
const std::vector<ModelShape> &modelShapes();
// The shape of that name ("tiny" and "tiny.en" both name tiny.en); none when unknown.
std::optional<ModelShape> findModelShape(const std::string &name);

// Writes (or reuses) an f16 model file of the shape with pseudo-random weights in folder;
// returns its path.
std::string writeModelFile(const ModelShape &shape, const std::string &folder);

// The temporary folder the generated models go to.
std::string modelFolder();

// One model's workloads, each a single run.
class Rig
{
public:
    Rig(std::shared_ptr<const Model> model, ThreadPool &pool);

    // (a) Only the matrix products of one full encoder pass, each split across the pool as the
    // engine splits its own.
    void encoderProducts();
    // (b) The whole encoder over a 30 s window (or fewer positions).
    void encoder(int positions = 0);
    // (c) One decoded token after a short start; the decoder restarts when its context fills.
    void decoderToken();
    // Single tokens through the weights' halves (the default) or the f32 values held.
    void setPreferHalves(bool prefer) { m_decoder.setPreferHalves(prefer); }
    // (c) A start of count prompt tokens (logits of the last only).
    void prompt(int count);
    // (d) 5 s of audio end to end: spectrogram, shortened encoder, 15 tokens.
    void clip();

    const Model &model() const { return *m_model; }

private:
    std::shared_ptr<const Model> m_model;
    ThreadPool &m_pool;
    Encoder m_encoder;
    Decoder m_decoder;
    std::vector<float> m_window;
    std::vector<float> m_audio;
    std::vector<float> m_a;
    std::vector<float> m_b;
    std::vector<float> m_c;
    Buffer m_weights;
    std::vector<int32_t> m_tokens;
};

struct Measures
{
    double encoderProducts = 0; // milliseconds
    double encoder = 0;
    double token = 0; // through the halves
    double tokenF32 = 0; // through f32 products (0: the model holds no f32 values)
    double promptToken = 0;
    double clip = 0;
};

// The best of a few runs of each workload.
Measures measure(Rig &rig);

// Prints the table: the processor, thread count and kernel path, then a row per model with
// the reference where one is known.
void printTable(std::ostream &out, int threads, const std::vector<std::pair<ModelShape, Measures>> &rows);

} // namespace whisper::bench
