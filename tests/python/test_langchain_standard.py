"""LangChain's own standard tests for vector stores, run unmodified against
ZuzizVectorStore, sync and async."""

import pytest
from langchain_tests.integration_tests import VectorStoreIntegrationTests

from zuziz.integrations.langchain import ZuzizVectorStore


class TestZuzizVectorStore(VectorStoreIntegrationTests):
    @pytest.fixture
    def vectorstore(self, tmp_path):
        store = ZuzizVectorStore(tmp_path / "store", self.get_embeddings())
        try:
            yield store
        finally:
            store.close()
