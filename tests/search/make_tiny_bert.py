#!/usr/bin/python3
# Writes a tiny BERT-shaped ONNX graph and a 30-token tokenizer.json for the
# local embedding model's tests (Debian's python3-onnx; run with
# /usr/bin/python3). Each token has a fixed embedding row; every position of
# the output holds the masked sum of the row's token embeddings, so the first
# position (what CLS pooling reads) depends on the whole text. "zero" and the
# special tokens embed to zeros, "nan" to NaN.
#
#   make_tiny_bert.py OUT_DIR
# writes OUT_DIR/tokenizer.json and the graphs model-384.onnx (with
# token_type_ids), model-384-no-types.onnx, model-768.onnx and
# model-pooled.onnx (a "sentence_embedding" output only).
import json
import math
import os
import sys

import onnx
from onnx import TensorProto, helper

VOCAB = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "the", "harbour", "tide", "##s", "rose",
         "at", "dawn", ".", ",", "!", "cafe", "un", "##believ", "##able", "zero",
         "nan", "brindle", "##moor", "embedding", "self", "test", "a", "x", "##x", "中"]
ZERO = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "zero"}


def tokenizer():
    ids = {t: i for i, t in enumerate(VOCAB)}
    special = lambda name: {"SpecialToken": {"id": name, "type_id": 0}}
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [{"id": ids[t], "content": t, "single_word": False, "lstrip": False, "rstrip": False,
                          "normalized": False, "special": True} for t in VOCAB[:5]],
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [special("[CLS]"), {"Sequence": {"id": "A", "type_id": 0}}, special("[SEP]")],
            "pair": [special("[CLS]"), {"Sequence": {"id": "A", "type_id": 0}}, special("[SEP]"),
                     {"Sequence": {"id": "B", "type_id": 1}}, special("[SEP]")],
            "special_tokens": {t: {"id": t, "ids": [ids[t]], "tokens": [t]} for t in ("[CLS]", "[SEP]")},
        },
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": ids},
    }


def table(hidden):
    rows = []
    for i, token in enumerate(VOCAB):
        if token in ZERO:
            rows.append([0.0] * hidden)
        elif token == "nan":
            rows.append([math.nan] * hidden)
        else:
            rows.append([math.sin(0.37 * (i + 1) * (k + 1)) + 0.05 * i for k in range(hidden)])
    return [x for row in rows for x in row]


def graph(hidden, token_types=True, pooled=False):
    emb = helper.make_tensor("emb", TensorProto.FLOAT, [len(VOCAB), hidden], table(hidden))
    types = helper.make_tensor("types", TensorProto.FLOAT, [2, hidden], [0.0] * (2 * hidden))
    one = helper.make_tensor("axis1", TensorProto.INT64, [1], [1])
    two = helper.make_tensor("axis2", TensorProto.INT64, [1], [2])
    nodes = [
        helper.make_node("Gather", ["emb", "input_ids"], ["tok"], axis=0),
        helper.make_node("Cast", ["attention_mask"], ["maskf"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["maskf", "axis2"], ["mask3"]),
    ]
    inputs = [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "seq"]),
              helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "seq"])]
    initializers = [emb, one, two]
    summed_from = "tok"
    if token_types:
        inputs.append(helper.make_tensor_value_info("token_type_ids", TensorProto.INT64, ["batch", "seq"]))
        initializers.append(types)
        nodes += [helper.make_node("Gather", ["types", "token_type_ids"], ["typ"], axis=0),
                  helper.make_node("Add", ["tok", "typ"], ["tok2"])]
        summed_from = "tok2"
    nodes += [
        helper.make_node("Mul", [summed_from, "mask3"], ["masked"]),
        helper.make_node("ReduceSum", ["masked", "axis1"], ["pooled"], keepdims=1),
    ]
    if pooled:
        nodes.append(helper.make_node("Squeeze", ["pooled", "axis1"], ["sentence_embedding"]))
        outputs = [helper.make_tensor_value_info("sentence_embedding", TensorProto.FLOAT, ["batch", hidden])]
    else:
        # Every position carries the pooled sum (plus its own masked row).
        nodes.append(helper.make_node("Add", ["pooled", "masked"], ["last_hidden_state"]))
        outputs = [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "seq", hidden])]
    g = helper.make_graph(nodes, "tiny_bert", inputs, outputs, initializers)
    model = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer(), f, ensure_ascii=False)
    onnx.save(graph(384), os.path.join(out, "model-384.onnx"))
    onnx.save(graph(384, token_types=False), os.path.join(out, "model-384-no-types.onnx"))
    onnx.save(graph(768), os.path.join(out, "model-768.onnx"))
    onnx.save(graph(384, token_types=False, pooled=True), os.path.join(out, "model-pooled.onnx"))


if __name__ == "__main__":
    main()
