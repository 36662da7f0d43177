"""The OpenAPI 3.1 description of the `zuziz serve` API (served at /v1/openapi.json)."""

from __future__ import annotations

from typing import Any

import zuziz
from zuziz import cli

from .service import FIGURES, MAX_ID, MODES, RESULTS, Limits


def _ref(name: str) -> dict[str, str]:
    return {"$ref": f"#/components/schemas/{name}"}


def _json(schema: dict[str, Any]) -> dict[str, Any]:
    return {"content": {"application/json": {"schema": schema}}}


def _answer(description: str, schema: dict[str, Any] | None = None,
            errors: tuple[int, ...] = ()) -> dict[str, Any]:
    responses: dict[str, Any] = {"200": {"description": description,
                                         **(_json(schema) if schema else {})}}
    for status in errors:
        responses[str(status)] = {"description": "refused", **_json(_ref("Error"))}
    return responses


def description(limits: Limits) -> dict[str, Any]:
    date = {"type": "string", "format": "date", "description": "YYYY-MM-DD"}
    record_id_schema = {"type": "integer", "minimum": 0, "maximum": MAX_ID}
    number = {"type": ["number", "null"]}
    hit_properties = {
        "rank": {"type": "integer"}, "id": {"type": "integer"}, "score": {"type": "number"},
        "date": {"type": "string"}, "kind": {"type": "string"}, "asset": {"type": "string"},
        "bias": {"type": "string"}, "title": {"type": "string"}, "source": {"type": "string"},
        "snippet": {"type": "string"}, "image": {"type": ["string", "null"]},
        "matched_terms": {"type": "array", "items": {"type": "string"}},
        "vector_score": {"type": "number"}, "lexical_score": {"type": "number"},
        "passage": {"type": ["integer", "null"],
                    "description": "document hits: the best passage's number in its document"},
        "ids": {"type": "array", "items": {"type": "integer"},
                "description": "document hits: the ids of the passages that matched, best first"},
        "context": {"type": "string",
                    "description": "document hits: the snippet with the sentences either side "
                                   "of it in its passage"},
    }
    bounds = {f"{name}_{end}": {"type": "number", "description": f"only records whose {name} "
                                f"is {'at least' if end == 'min' else 'at most'} this"}
              for name in FIGURES for end in ("min", "max")}
    schemas = {
        "Error": {"type": "object", "properties": {"error": {"type": "object", "properties": {
            "status": {"type": "integer"}, "message": {"type": "string"}}}}},
        "SearchRequest": {"type": "object", "properties": {
            "query": {"type": "string", "maxLength": limits.max_query_chars},
            "mode": {"enum": list(MODES), "default": "hybrid"},
            "fusion": {"enum": cli.FUSION_NAMES, "default": cli.EVIDENCE},
            "k": {"type": "integer", "minimum": 1, "maximum": limits.max_k, "default": 10},
            "kind": {"enum": list(cli.KINDS)}, "date_from": date, "date_to": date,
            "asset": {"type": "string"}, "bias": {"type": "string"},
            "one_per_date": {"type": "boolean", "default": False},
            "date": {**date, "description": "only this date"},
            "exhaustive_filter": {"type": "boolean", "default": False,
                                  "description": "the k nearest among all that pass"},
            "like": {**record_id_schema,
                     "description": "search with a stored record's vector"},
            "vector": {"type": "array", "items": {"type": "number"}},
            "results": {"enum": list(RESULTS), "description": "documents (ranked by their "
                        "best passage, with a snippet) or records; by default documents when "
                        "the database stores passages"},
            "rerank": {"type": "boolean", "default": False,
                       "description": "rescore the best passages of a document search by "
                       "their sentence closest to the query, which becomes the snippet"},
            **bounds,
        }},
        "Hit": {"type": "object", "properties": hit_properties},
        "SearchAnswer": {"type": "object", "properties": {
            "query": {"type": "string"}, "mode": {"type": "string"}, "k": {"type": "integer"},
            "results": {"enum": list(RESULTS)},
            "hits": {"type": "array", "items": _ref("Hit")}}},
        "Record": {"type": "object", "properties": {
            **{name: hit_properties[name] for name in
               ("id", "date", "kind", "asset", "bias", "title", "source", "image")},
            "figures": {"type": "object", "properties": {name: number for name in FIGURES}}}},
        "Document": {"type": "object", "properties": {
            **{name: hit_properties[name] for name in
               ("date", "kind", "asset", "bias", "title", "source", "image", "ids")},
            "figures": {"type": "object", "properties": {name: number for name in FIGURES}},
            "passages": {"type": "array", "items": {"type": "object", "properties": {
                "id": {"type": "integer"}, "number": {"type": "integer"},
                "begin": {"type": "integer"}, "end": {"type": "integer"},
                "text": {"type": "string"}}}}}},
        "NewRecord": {"type": "object", "properties": {
            "text": {"type": "string"}, "vector": {"type": "array", "items": {"type": "number"}},
            "kind": {"enum": list(cli.KINDS)}, "date": date, "asset": {"type": "string"},
            "bias": {"type": "string"}, "source": {"type": "string"},
            **{name: {"type": "number"} for name in FIGURES}}},
        "AskRequest": {"type": "object", "properties": {
            "query": {"type": "string", "maxLength": limits.max_query_chars},
            "mode": {"enum": list(MODES), "default": "hybrid"},
            "k": {"type": "integer", "minimum": 1, "maximum": limits.max_k, "default": 10,
                  "description": "documents searched for the answer"},
            "kind": {"enum": list(cli.KINDS)}, "date_from": date, "date_to": date,
            "asset": {"type": "string"}, "bias": {"type": "string"},
            "generate": {"type": "boolean", "default": False,
                         "description": "also a reply of the server's local model, from "
                         "the quotes alone (null without the model)"}}},
        "Answer": {"type": "object", "properties": {
            "question": {"type": "string"}, "searched": {"type": "string"},
            "answered": {"type": "boolean", "description": "false: no sentence scores high "
                         "enough, and `answer` holds the closest"},
            "understood": {"type": "object", "description": "the filters the question "
                           "carried (kind, date_from, date_to, bias, NAME_min, ...)"},
            "understood_text": {"type": "string"},
            "answer": {"type": "array", "items": {"type": "object", "properties": {
                "number": {"type": "integer"}, "text": {"type": "string"},
                "source": {"type": "string"}, "date": {"type": "string"},
                "passage": {"type": "integer", "description": "from 1"},
                "id": {"type": "integer"}, "score": {"type": "number"}}}},
            "generated": {"type": ["string", "null"]}}},
        "Figures": {"type": "object", "properties": {
            "figures": {"type": "array", "items": {"type": "string"}},
            "rows": {"type": "array", "items": {"type": "object", "properties": {
                "date": {"type": "string"}, "bias": {"type": "string"},
                **{name: number for name in FIGURES}}}}}},
        "Ingest": {"type": "object", "properties": {
            "state": {"enum": ["none", "idle", "running", "waiting", "stopped"]},
            "tree": {"type": ["string", "null"]}, "watch": number, "runs": {"type": "integer"},
            "done": {"type": "integer"}, "total": {"type": "integer"},
            "current": {"type": "string"}, "last_run": {"type": ["object", "null"]},
            "failure": {"type": ["string", "null"]}}},
    }
    record_id = [{"name": "id", "in": "path", "required": True, "schema": record_id_schema}]
    paths = {
        "/v1/health": {"get": {"summary": "The server is up", "responses": _answer("ok")}},
        "/v1/stats": {"get": {"summary": "What the database holds",
                              "responses": _answer("counts and files")}},
        "/v1/search": {"post": {
            "summary": "Search by question, stored record or vector, with filters",
            "requestBody": {"required": True, **_json(_ref("SearchRequest"))},
            "responses": _answer("hits, best first", _ref("SearchAnswer"), (400, 404, 413))}},
        "/v1/ask": {"post": {
            "summary": "Answer a question with sentences quoted from the stored passages",
            "requestBody": {"required": True, **_json(_ref("AskRequest"))},
            "responses": _answer("the answer and its sources", _ref("Answer"), (400, 413))}},
        "/v1/figures": {"post": {
            "summary": "The journals' market figures in date order",
            "requestBody": {"required": True, **_json({"type": "object", "properties": {
                "date_from": date, "date_to": date}})},
            "responses": _answer("one row per journal", _ref("Figures"), (400, 413))}},
        "/v1/records": {"post": {
            "summary": f"Add up to {limits.max_batch} records, all with a text or all with "
                       "a vector; nothing of a failed batch is stored",
            "requestBody": {"required": True, **_json({"type": "object", "properties": {
                "records": {"type": "array", "maxItems": limits.max_batch,
                            "items": _ref("NewRecord")}}})},
            "responses": _answer("the new ids", {"type": "object", "properties": {
                "ids": {"type": "array", "items": {"type": "integer"}}}}, (400, 413))}},
        "/v1/records/delete": {"post": {
            "summary": "Remove records; refused whole when an id is unknown",
            "requestBody": {"required": True, **_json({"type": "object", "properties": {
                "ids": {"type": "array", "maxItems": limits.max_batch,
                        "items": record_id_schema}}})},
            "responses": _answer("how many were removed", None, (400, 404, 413))}},
        "/v1/records/{id}": {"get": {"summary": "One record", "parameters": record_id,
                                     "responses": _answer("the record", _ref("Record"),
                                                          (404,))}},
        "/v1/documents/{id}": {"get": {
            "summary": "The document holding a record (one of its passages, or a document "
                       "stored whole) with every stored passage in order",
            "parameters": record_id,
            "responses": _answer("the document", _ref("Document"), (404,))}},
        "/v1/records/{id}/image": {"get": {
            "summary": "A chart record's image (only files inside the tree)",
            "parameters": record_id,
            "responses": {"200": {"description": "the image", "content": {
                "image/png": {}, "image/jpeg": {}}},
                "404": {"description": "no such chart", **_json(_ref("Error"))}}}},
        "/v1/ingest": {
            "get": {"summary": "The tree's ingest and its progress",
                    "responses": _answer("progress", _ref("Ingest"))},
            "post": {"summary": "Start an ingest run of the tree now",
                     "responses": {"202": {"description": "started", **_json(_ref("Ingest"))},
                                   "409": {"description": "running or no tree",
                                           **_json(_ref("Error"))}}}},
    }
    return {
        "openapi": "3.1.0",
        "info": {"title": "zuziz", "version": zuziz.__version__},
        "components": {"schemas": schemas,
                       "securitySchemes": {"bearer": {"type": "http", "scheme": "bearer"}}},
        "paths": paths,
    }
