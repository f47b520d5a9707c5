import types

import numpy as np
import pytest
import toramic as tq

from toramic_transpiler.core.compile import compile_model
from toramic_transpiler.core.pubo import sampler_decode
from toramic_transpiler.core.pubo.sampler_decode import decode_from_sabrel


class Response:
    """A sampler response: samples(), record rows (count at index 2), record.energy."""

    def __init__(self, rows, energy):
        self.record = Record(rows, energy)
        self.samples_calls = 0

    def samples(self):
        self.samples_calls += 1
        return ["bits"]


class Record(list):
    def __init__(self, rows, energy):
        super().__init__(rows)
        self.energy = energy


class Row:
    def __getitem__(self, i):
        return {2: 7}[i]


@pytest.fixture(scope="module")
def compiled():
    problem = tq.Problem("p")
    problem += tq.BinaryVar("x")
    return compile_model(problem, {})


@pytest.fixture
def bit_decoder(monkeypatch):
    """Stands in for the bit decoder and keeps what it was given."""
    seen = {}

    def decode(samples, binary_encoder, compiled_form):
        seen["args"] = (samples, binary_encoder, compiled_form)
        decoded = tq.Evaluation(energy="decoder's", objective=[1.0], constraint_violations={"c": [0]},
                                constraint_forall={"c": [()]}, constraint_values=[{"c": {(): 0}}],
                                penalty={"p": [2]})
        seen["evaluation"] = decoded
        seen["solution"] = [{"x": {(): 1}}, {"x": {(): 0}}, {"x": {(): 1}}]
        record = tq.Record(solution=seen["solution"], num_occurrences="decoder's")
        seen["sample_set"] = tq.SampleSet(record=record, evaluation=decoded)
        return seen["sample_set"]

    monkeypatch.setattr(sampler_decode, "decode_from_dict_binary_result", decode)
    return seen


def test_response_adds_counts_and_energies(bit_decoder, compiled):
    energy = np.array([-1.0, -0.5, 0.0])
    response = Response([(0, -1.0, 3), [0, -0.5, 1], Row()], energy)
    builder = types.SimpleNamespace(binary_encoder={"x": "encoder"})
    result = decode_from_sabrel(response, builder, compiled)

    assert result is bit_decoder["sample_set"] and response.samples_calls == 1
    assert bit_decoder["args"] == (["bits"], {"x": "encoder"}, compiled)
    assert bit_decoder["args"][1] is builder.binary_encoder
    assert result.record.num_occurrences == [3, 1, 7]
    assert result.record.solution is bit_decoder["solution"]
    evaluation, decoded = result.evaluation, bit_decoder["evaluation"]
    assert evaluation is not decoded and evaluation.energy is energy
    for name in ("objective", "constraint_violations", "constraint_forall", "constraint_values",
                 "penalty"):
        assert getattr(evaluation, name) is getattr(decoded, name)
    assert isinstance(result.measuring_time, tq.MeasuringTime)


def test_row_without_count(bit_decoder, compiled):
    builder = types.SimpleNamespace(binary_encoder={})
    with pytest.raises(IndexError):
        decode_from_sabrel(Response([(0, 1.0)], []), builder, compiled)


def test_annotations():
    assert decode_from_sabrel.__annotations__ == {
        "response": "'sb.Response'", "binary_poly_builder": "BinaryPolyBuilder",
        "compiled_form": "CompiledInstance", "return": "tq.SampleSet"}


def test_samples_are_taken_in_record_order(bit_decoder, compiled):
    # A response whose samples() sorts them by default (as dimod's sorts by
    # energy) is asked for the rows' order, so each keeps its own energy.
    class Sorting(Response):
        def samples(self, n=None, sorted_by="energy"):
            self.asked = sorted_by
            return ["rows"]

    response = Sorting([(0, 0.0, 1)], [0.0])
    decode_from_sabrel(response, types.SimpleNamespace(binary_encoder={}), compiled)
    assert response.asked is None and bit_decoder["args"][0] == ["rows"]
