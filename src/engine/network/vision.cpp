/*
 * Turns an image into one normalised vector per patch with a transformer encoder. A config check
 * guards the divisions made while loading. At run time a strided convolution cuts the pixels into
 * a gh × gw grid, learned position vectors are added, and the flattened patches pass through the
 * layers and a final norm. The grid size travels with the patches because the optional rotary
 * angles are built from it, once per pass, and shared by the layers. Patches stay in row-major
 * order throughout, and the rotary table relies on that.
 */
#include "engine/network/vision.h"

#include "engine/error.h"
#include "engine/network/attention.h"

#include <ATen/ATen.h>

#include <cmath>

namespace kovi {

// ---- Rotary embedding

SigLIPRotaryEmbedding::SigLIPRotaryEmbedding(int64_t dim, const ComputeDevice& device) {
  // Rounds dim / 2 up, giving one frequency per even number below dim: dim 16 gives 8, dim 5 gives
  // 3 (for 0, 2 and 4).
  const int64_t count = dim - dim / 2;
  std::vector<float> values(count);
  for (int64_t i = 0; i < count; ++i) {
    // Single precision throughout, as the checkpoint was trained with.
    float exponent = float(2 * i) / float(dim);
    // Falls from 1 at i = 0 towards 1/10000: with dim 16, i = 4 has exponent 0.5 and frequency
    // 0.01.
    values[i] = 1.0f / std::pow(10000.0f, exponent);
  }
  inv_freq_ = at::tensor(values, at::kFloat).view({1, count}).to(device.torch_device());
}

// Entry (p, f) is position p times frequency f, so row 0 is all zeros and leaves a vector
// unrotated.
at::Tensor SigLIPRotaryEmbedding::forward(int64_t length) const {
  // The (m, 1) · (1, F) matrix product has one term per entry: a broadcast multiply.
  at::Tensor positions = at::arange(length, inv_freq_.options()).view({length, 1});  // (m, 1)
  return positions * inv_freq_;                                                       // (m, F)
}

// Pairs slot j with slot j + half and turns each pair by its angle: (a, b) becomes (a·cos − b·sin,
// b·cos + a·sin). This is a rotation only if cos and sin hold the same angle at j and j + half,
// which vision_rotary_table ensures by repeating its columns. Needs four axes, the last of even
// size.
at::Tensor rotate_half_and_apply(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin) {
  const int64_t half = x.size(3) / 2;
  at::Tensor x1 = x.narrow(-1, 0, half);
  at::Tensor x2 = x.narrow(-1, half, half);
  at::Tensor rotated = at::cat({-x2, x1}, -1);
  return x * cos + rotated * sin;
}

// Rotates in F32 even when the inputs have a lower precision, then casts both results to the dtype
// of q. The two added leading axes let one table broadcast over batch and heads.
std::pair<at::Tensor, at::Tensor> apply_rotary_pos_emb_vision(const at::Tensor& q, const at::Tensor& k,
                                                              const at::Tensor& cos, const at::Tensor& sin) {
  const auto dtype = q.scalar_type();
  at::Tensor c = cos.unsqueeze(0).unsqueeze(0);  // (1, 1, n, D)
  at::Tensor s = sin.unsqueeze(0).unsqueeze(0);
  at::Tensor q_rot = rotate_half_and_apply(q.to(at::kFloat), c, s).to(dtype);
  at::Tensor k_rot = rotate_half_and_apply(k.to(at::kFloat), c, s).to(dtype);
  return {q_rot, k_rot};
}

// Patch k sits at row k / gw and column k mod gw, so in a 2 × 3 grid patch 4 is at row 1, column
// 1. One angle table long enough for the longer side serves both axes. Each patch gets its row
// angles followed by its column angles.
RotaryTable vision_rotary_table(const SigLIPRotaryEmbedding& rope, int64_t gh, int64_t gw) {
  at::Tensor angles = rope.forward(std::max(gh, gw));  // (max(gh, gw), F)
  auto index_options = at::TensorOptions().dtype(at::kLong).device(angles.device());
  at::Tensor row_ids = at::arange(gh, index_options).view({gh, 1}).expand({gh, gw}).flatten();  // ⌊k / gw⌋
  at::Tensor col_ids = at::arange(gw, index_options).view({1, gw}).expand({gh, gw}).flatten();  // k mod gw
  at::Tensor per_patch = at::cat({angles.index_select(0, row_ids), angles.index_select(0, col_ids)}, 1);  // (n, R)
  // Repeats the angles so that both slots of a rotated pair share one. With a head of 64, F is 16,
  // per_patch is 32 wide and the table 64.
  at::Tensor table = at::cat({per_patch, per_patch}, 1);  // (n, D)
  return RotaryTable{table.cos(), table.sin()};
}

// ---- Patch embedding

PatchEmbedding PatchEmbedding::load(const VisionConfig& config, const ParameterBuilder& b) {
  const auto E = int64_t(config.hidden_size), C = int64_t(config.num_channels), P = int64_t(config.patch_size);
  // Whole patches per side of the configured image; 224 pixels with patches of 16 give 14, hence a
  // table of 196 positions.
  const int64_t side = int64_t(config.image_size / config.patch_size);
  PatchEmbedding e;
  e.conv_weight_ = b.get("embeddings.patch_embedding.weight", {E, C, P, P});
  e.conv_bias_ = b.get("embeddings.patch_embedding.bias", {E});
  e.position_table_ = b.get("embeddings.position_embedding.weight", {side * side, E});
  e.patch_ = P;
  e.hidden_ = E;
  return e;
}

PatchEmbedding::Output PatchEmbedding::forward(const at::Tensor& pixels) const {
  // (B, C, Hpx, Wpx) -> (B, E, gh, gw); rows and columns past gh·P, gw·P are dropped by the stride.
  at::Tensor patches = at::conv2d(pixels, conv_weight_, conv_bias_, {patch_, patch_});
  const int64_t batch = patches.size(0), gh = patches.size(2), gw = patches.size(3);
  // Moves the channels last, (B, E, gh, gw) to (B, gh, gw, E), before flattening, so patches come
  // out row by row, the order the position and rotary tables use.
  at::Tensor embeddings = patches.transpose(1, 2).transpose(2, 3).reshape({batch, gh * gw, hidden_});
  at::Tensor position = gh * gw == position_table_.size(0) ? position_table_.unsqueeze(0)
                                                           : interpolate_pos_encoding(gh, gw);
  // Demands equal sizes rather than leaving it to broadcasting. The position term has a leading
  // axis of 1, so a batch of more than one image stops here.
  TORCH_CHECK(embeddings.sizes() == position.sizes(), "position term ", position.sizes(),
              " cannot be added to patch embeddings ", embeddings.sizes());
  return Output{embeddings + position, gh, gw};
}

at::Tensor PatchEmbedding::interpolate_pos_encoding(int64_t gh, int64_t gw) const {
  const int64_t rows = position_table_.size(0);
  // The table stores no shape, so its side is recovered from the row count, and the check rejects
  // a count that is not a perfect square.
  const auto side = int64_t(std::sqrt(double(rows)));
  TORCH_CHECK(side * side == rows, "position table of ", rows, " rows is not a square grid");
  // Nearest neighbour: output row r reads source row min(s − 1, ⌊r·s / gh⌋), likewise columns.
  auto source_index = [&](int64_t out) {
    std::vector<int64_t> index(out);
    // With side 4 and out 6 the source rows are 0, 0, 1, 2, 2, 3; with out 2 they are 0 and 2.
    for (int64_t r = 0; r < out; ++r) index[r] = std::min(side - 1, r * side / out);
    return at::tensor(index, at::kLong).to(position_table_.device());
  };
  at::Tensor grid = position_table_.view({side, side, hidden_});
  at::Tensor resized = grid.index_select(0, source_index(gh)).index_select(1, source_index(gw));
  return resized.reshape({1, gh * gw, hidden_});
}

// ---- Encoder layers

VisionAttention VisionAttention::load(const VisionConfig& config, const ParameterBuilder& b) {
  const auto E = int64_t(config.hidden_size);
  VisionAttention a;
  // One product yields q, k and v side by side. The order of adding matters: forward() splits the
  // output into thirds and takes them as q, k, v.
  Linear::Stack qkv;
  for (const char* name : {"q_proj", "k_proj", "v_proj"}) qkv.add(b.push_prefix(name), E, E, true);
  a.qkv_proj_ = qkv.build();
  a.out_proj_ = Linear::load(b.push_prefix("out_proj"), E, E, true);
  a.heads_ = int64_t(config.num_attention_heads);
  a.head_dim_ = E / a.heads_;
  a.scale_ = 1.0 / std::sqrt(double(a.head_dim_));
  return a;
}

at::Tensor VisionAttention::forward(const at::Tensor& x, const RotaryTable* rope) const {
  const int64_t batch = x.size(0), n = x.size(1);
  // (B, n, 3E) -> (3, B, H, n, D) in one copy; q, k, v are its contiguous slices.
  at::Tensor qkv = qkv_proj_.forward(x).view({batch, n, 3, heads_, head_dim_}).permute({2, 0, 3, 1, 4}).contiguous();
  at::Tensor q = qkv[0], k = qkv[1], v = qkv[2];
  // Only q and k are rotated: position influences the attention scores, while the values being
  // mixed stay as projected.
  if (rope) std::tie(q, k) = apply_rotary_pos_emb_vision(q, k, rope->cos, rope->sin);
  at::Tensor context = attention(q, k, v, scale_, at::Tensor());  // (B, n, H·D), no mask
  return out_proj_.forward(context);
}

VisionMLP VisionMLP::load(const VisionConfig& config, const ParameterBuilder& b) {
  const auto E = int64_t(config.hidden_size), I = int64_t(config.intermediate_size);
  VisionMLP m;
  m.fc1_ = Linear::load(b.push_prefix("fc1"), E, I, true);
  m.fc2_ = Linear::load(b.push_prefix("fc2"), I, E, true);
  return m;
}

at::Tensor VisionMLP::forward(const at::Tensor& x) const {
  at::Tensor h = fc1_.forward(x);
  // Overwrites h, whose values before the activation are not needed again.
  at::gelu_(h);  // exact (erf) form
  return fc2_.forward(h);
}

VisionEncoderLayer VisionEncoderLayer::load(const VisionConfig& config, const ParameterBuilder& b) {
  const auto E = int64_t(config.hidden_size);
  VisionEncoderLayer l;
  l.self_attn_ = VisionAttention::load(config, b.push_prefix("self_attn"));
  l.mlp_ = VisionMLP::load(config, b.push_prefix("mlp"));
  l.layer_norm1_ = LayerNorm::load(b.push_prefix("layer_norm1"), E, config.layer_norm_eps);
  l.layer_norm2_ = LayerNorm::load(b.push_prefix("layer_norm2"), E, config.layer_norm_eps);
  return l;
}

at::Tensor VisionEncoderLayer::forward(const at::Tensor& x, const RotaryTable* rope) const {
  // The residual sum is written into the attention output, not into x, so the caller's tensor is
  // left unchanged by the addition.
  at::Tensor h = self_attn_.forward(layer_norm1_.forward(x), rope).add_(x);
  // Here h is both the input of the second norm and the residual, so it must still hold its values
  // when the MLP returns.
  return mlp_.forward(layer_norm2_.forward(h)).add_(h);
}

VisionEncoder VisionEncoder::load(const VisionConfig& config, const ParameterBuilder& b,
                                  const ComputeDevice& device) {
  VisionEncoder e;
  ParameterBuilder layers = b.push_prefix("layers");
  e.layers_.reserve(config.num_hidden_layers);
  for (std::size_t i = 0; i < config.num_hidden_layers; ++i) {
    e.layers_.push_back(VisionEncoderLayer::load(config, layers.push_prefix(i)));
  }
  const int64_t head_dim = int64_t(config.hidden_size / config.num_attention_heads);
  // Half of each head encodes the row and half the column, so the embedding is built for head_dim
  // / 2.
  e.rope_ = SigLIPRotaryEmbedding(head_dim / 2, device);
  return e;
}

at::Tensor VisionEncoder::forward(const at::Tensor& x, int64_t gh, int64_t gw, bool use_rope) const {
  std::optional<RotaryTable> rope;
  if (use_rope) {
    rope = vision_rotary_table(rope_, gh, gw);  // once for all layers
    // An undefined result means the team did not take the work, and the plain loop below computes
    // it instead. Without rotary angles the loop is used directly.
    if (at::Tensor h = run_vision_layers_on_team(layers_, x, *rope); h.defined()) return h;
  }
  at::Tensor h = x;
  for (const auto& layer : layers_) h = layer.forward(h, rope ? &*rope : nullptr);
  return h;
}

// ---- Whole tower

void check_vision_config(const VisionConfig& c) {
  // Zero divisors are rejected first, because the later checks and the loaders divide by these
  // values.
  if (c.patch_size == 0) throw engine_error("Invalid model configuration: vision_config.patch_size is 0");
  if (c.num_attention_heads == 0) {
    throw engine_error("Invalid model configuration: vision_config.num_attention_heads is 0");
  }
  if (c.hidden_size % c.num_attention_heads != 0) {
    throw engine_error("Invalid model configuration: vision_config.hidden_size (", c.hidden_size,
                       ") is not a multiple of vision_config.num_attention_heads (", c.num_attention_heads, ")");
  }
  // The rotary table gives each half of a head one angle per pair of row and column slots.
  const std::size_t head = c.hidden_size / c.num_attention_heads;
  // A head of 6 shows why: the rotary dimension would be 3, with 2 frequencies, so the table would
  // be 8 wide and not fit. Zero is tested separately since 0 % 4 is 0.
  if (head == 0 || head % 4 != 0) {
    throw engine_error("Invalid model configuration: vision head size (vision_config.hidden_size / "
                       "num_attention_heads = ", head, ") is not a positive multiple of 4");
  }
  // A smaller image would give zero patches per side and an empty position table.
  if (c.image_size < c.patch_size) {
    throw engine_error("Invalid model configuration: vision_config.image_size (", c.image_size,
                       ") is smaller than vision_config.patch_size (", c.patch_size, ")");
  }
}

VisionModel VisionModel::create(const VisionConfig& config, const ParameterBuilder& b,
                                const ComputeDevice& device) {
  // Must precede the loads, which divide by the patch size and head count.
  check_vision_config(config);
  VisionModel m;
  m.embeddings_ = PatchEmbedding::load(config, b);
  m.encoder_ = VisionEncoder::load(config, b.push_prefix("encoder"), device);
  m.post_layernorm_ = LayerNorm::load(b.push_prefix("post_layernorm"), int64_t(config.hidden_size),
                                      config.layer_norm_eps);
  return m;
}

VisionModel::Output VisionModel::forward(const at::Tensor& pixels, bool use_rope) const {
  return translate_errors([&] {
    // Checks the number of axes only; the batch size of 1 is enforced by the size comparison in
    // PatchEmbedding::forward. Being inside the lambda, a failure here passes through
    // translate_errors like those from the layers.
    TORCH_CHECK(pixels.dim() == 4, "pixel values must be (1, C, H, W), got ", pixels.sizes());
    auto patches = embeddings_.forward(pixels);
    at::Tensor h = encoder_.forward(patches.embeddings, patches.gh, patches.gw, use_rope);
    return Output{post_layernorm_.forward(h), 1, patches.gh, patches.gw};
  });
}

}  // namespace kovi
