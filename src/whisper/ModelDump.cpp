/*
 * Writes a model file's header fields, its mel filter and vocabulary sizes, then one line per
 * tensor giving its name, type, shape in the file's order and byte size, all as aligned text
 * columns.
 */
#include "whisper/ModelDump.h"

#include <iomanip>
#include <utility>

namespace whisper {

void dumpModel(const ModelFile &file, std::ostream &out)
{
    const Hyperparameters &h = file.hyperparameters();
    const std::pair<const char *, int32_t> fields[] = {
        {"n_vocab", h.nVocab},
        {"n_audio_ctx", h.nAudioCtx},
        {"n_audio_state", h.nAudioState},
        {"n_audio_head", h.nAudioHead},
        {"n_audio_layer", h.nAudioLayer},
        {"n_text_ctx", h.nTextCtx},
        {"n_text_state", h.nTextState},
        {"n_text_head", h.nTextHead},
        {"n_text_layer", h.nTextLayer},
        {"n_mels", h.nMels},
        {"ftype", h.ftype},
    };
    // Pads each label on the right to 16 characters, then switches back to right alignment, so the
    // later setw(12) right-aligns the byte sizes.
    const auto line = [&out](const char *name) -> std::ostream & {
        return out << std::left << std::setw(16) << name << std::right;
    };
    // The magic is printed as fixed text rather than read back, since ModelFile::open refuses any
    // file whose magic differs.
    line("magic") << "0x67676d6c\n";
    for (const auto &[name, value] : fields)
        line(name) << value << '\n';
    // 201 is the only band length ModelFile::open accepts.
    line("mel filters") << file.melBandCount() << " x 201\n";
    line("vocabulary") << file.vocabulary().size() << " tokens\n";
    line("tensors") << file.tensors().size() << '\n';
    for (const TensorView &t : file.tensors()) {
        std::string shape;
        for (size_t i = 0; i < t.ne.size(); ++i)
            shape += (i ? " x " : "") + std::to_string(t.ne[i]);
        out << "  " << std::left << std::setw(40) << t.name << ' ' << (t.type == TensorType::f16 ? "f16" : "f32")
            << "  " << std::setw(20) << shape << std::right << std::setw(12) << t.byteSize << " bytes\n";
    }
}

} // namespace whisper
