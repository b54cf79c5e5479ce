import type { ModelView } from "../bridge/appService";
import { deletionTexts as texts } from "../texts";

// The warning grows with what the deletion takes away from the public service and this machine.
export function deletionTexts(model: ModelView): { title: string; message: string } {
  const name = model.name;
  if (model.listingStatus === "published") return texts.published(name);
  if (model.listingStatus === "delisted") return texts.delisted(name);
  if (model.debugPassed) return texts.detectedDraft(name);
  return texts.draft(name);
}
